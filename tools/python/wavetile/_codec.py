"""wavetile.Codec and wavetile.record_info: the compiled codec with arguments as Python users pass them."""
import numpy as np

from . import _arguments as arg
from ._requirements import load_compiled

_wavetile = load_compiled()


def _with_tile_limit(thing):
    """Writes the largest tile side into MAX_TILE_SIDE in the docstrings of a function, or a class and its methods."""
    parts = [thing]
    if isinstance(thing, type):
        parts += [v for v in vars(thing).values() if callable(v)]
    for part in parts:
        if part.__doc__:
            part.__doc__ = part.__doc__.replace("MAX_TILE_SIDE", str(_wavetile.MAX_TILE_SIDE))
    return thing


@_with_tile_limit
def record_info(record):
    """record_info(record) -> RecordInfo

    Reads the header of a tile record (bytes, bytearray or any buffer): its kind, layer type,
    tile size and length, and whether a LOSSLESS record holds quantized values (`quantized`:
    a lossy attribute tile, stored as the loss-less record of its values on a grid). Raises ValueError when the header is damaged (too short, wrong
    version, checksum mismatch, unknown kind or layer type, tile sides outside 1 .. MAX_TILE_SIDE).
    The payload is not checked; Codec.decode does that.
    """
    return _wavetile.record_info(arg.record(record))


@_with_tile_limit
class Codec:
    """Codec(layer_type='attribute', mode='lossy', rel_err=0.01, no_value=-10000.0, tile_size=256, max_abs_err=0.0)

    Packs one tile (a numpy array) into one self-describing record and unpacks it again.

    layer_type: 'attribute' (float32 H x W), 'gray' (uint8 H x W), 'rgba' (uint8 H x W x 4 or
    4 x H x W: red, green, blue, alpha) or 'semantic' (uint8 H x W classes).
    mode: 'lossless' (exact) or 'lossy': the mean relative error of a tile within 1.05 x
    rel_err, over the nodes that are not no_value (nodes equal to 0 do not count; RGBA tiles on
    their Y plane), and with max_abs_err > 0 no valid node off by more than it (0: no bound;
    rel_err 0 with a bound: the bound alone).
    no_value: the marker of absent nodes of attribute tiles (its byte value for semantic
    tiles). tile_size: the tile side the codec prepares for; any side 1 .. MAX_TILE_SIDE is taken.
    layer= is the old name of layer_type= and still taken.

    Records are those of the C++ API (WaveletCompressor::Code) for the same settings, and
    those `wavetile encode` stores for the same tile (strict off).

    encode and decode release the GIL: use one codec per thread to pack on all cores. Calls
    on one codec from several threads are serialised, never interleaved. A codec pickles as
    its settings.
    """

    def __init__(self, layer_type="attribute", mode="lossy", rel_err=0.01, no_value=-10000.0, tile_size=256,
                 max_abs_err=0.0, *, layer=arg.NOT_GIVEN):
        self._settings = (arg.layer_type(layer_type, layer, "attribute"), arg.text(mode, "mode"), arg.number(rel_err, "rel_err"),
                          arg.number(no_value, "no_value"), arg.integer(tile_size, "tile_size"),
                          arg.number(max_abs_err, "max_abs_err"))
        self._codec = _wavetile.Codec(*self._settings)

    @property
    def layer_type(self):
        return self._settings[0]

    @property
    def layer(self):
        """The old name of layer_type."""
        return self._settings[0]

    def encode(self, array, band_axis=None):
        """encode(array, band_axis=None) -> bytes

        Packs one tile. The array must have the layer's dtype (TypeError otherwise: float32 for
        attribute, uint8 for the others) and shape (ValueError: H x W, or H x W x 4 or 4 x H x W
        for rgba, as rasterio reads them; band_axis=0 or -1 says which where the shape does not;
        sides 1 .. MAX_TILE_SIDE). Arrays that are not C-contiguous are copied. Attribute tiles must not
        hold NaN (ValueError): mark absent nodes with no_value.
        """
        if not isinstance(array, np.ndarray):
            raise TypeError(f"encode takes a numpy array: {self._codec.expected}, not {type(array).__name__}")
        rgba = self.layer_type == "rgba"
        tile = arg.bands_last(array, band_axis, (4,) if rgba else (1,), f"Codec('{self.layer_type}').encode",
                              self._codec.expected)
        if tile.ndim == 3 and not rgba:
            tile = tile[:, :, 0]
        return self._codec.encode(tile)

    def decode(self, record, band_axis=-1):
        """decode(record, band_axis=-1) -> numpy.ndarray

        Unpacks a record (bytes or any buffer) into a new array: float32 H x W, uint8 H x W or
        uint8 H x W x 4 (4 x H x W with band_axis=0), the size the record holds. A damaged record
        or one of another layer type raises ValueError; it never reads outside the record.
        """
        return arg.bands_placed(self._codec.decode(arg.record(record)), band_axis)

    def __repr__(self):
        return repr(self._codec)

    def __reduce__(self):
        return Codec, self._settings
