"""wavetile.Store and wavetile.plan_layers: the compiled store with arguments as Python users pass them."""
import errno
import os
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _arguments as arg
from . import _write_inputs as inputs
from ._requirements import load_compiled

if TYPE_CHECKING:
    from . import _wavetile
else:
    _wavetile = load_compiled()

_WRITE_EXPECTED = "an H x W array, or H x W x B or B x H x W"


class StoreNotFoundError(_wavetile.StoreError, FileNotFoundError):
    """No store at the path (and create not asked): a StoreError and a FileNotFoundError."""


def _reopened_store(path):
    """A pickled Store in another process: the store must be there (no create, so that a worker
    that cannot see the file says so instead of finding an empty store)."""
    return Store(path)


def _overviews_spec(overviews):
    """'auto', 'none' or a list of factors as the text the store library reads ('2,4,8')."""
    if isinstance(overviews, str):
        return overviews
    return ",".join(str(arg.integer(f, "overviews")) for f in overviews)


def _reopened_layer(path, name, level):
    """A pickled Layer in another process: its store opened again and the layer read from it."""
    return Store(path).layer(name, level)


class Layer:
    """One layer of a store (of one of its levels): its size, tiling, codec settings and
    georeferencing, as the store held them when it was read (the fields of the store library's
    layer: name, width, height, bands, dtype, nodata, geotransform, crs, descriptions, scales,
    offsets, units, metadata, band_metadata, ...;
    to_dict() gives them all). It pickles as its store's path, its name and its level: unpickled,
    it reads the layer from the store again.
    """

    __slots__ = ("_info", "_store_path")

    # The fields, read from the store library's layer (declared for type checkers).
    name: str
    width: int
    height: int
    tile_size: int
    layer_type: str
    mode: str
    rel_err: float
    max_abs_err: float
    strict: bool
    no_value: float
    nodata: Optional[float]
    geotransform: Optional[Tuple[float, float, float, float, float, float]]
    crs: str
    description: str
    descriptions: Tuple[str, ...]
    colorinterp: Tuple[str, ...]
    scales: Tuple[float, ...]
    offsets: Tuple[float, ...]
    units: Tuple[str, ...]
    metadata: Dict[str, str]
    band_metadata: Tuple[Dict[str, str], ...]
    source: str
    source_type: str
    dtype: str
    alpha: str
    palette: Optional[np.ndarray]
    measured: Optional[Dict[str, Any]]
    bands: int
    overview_factors: List[int]
    level: int
    levels: int
    tile_rows: int
    tile_columns: int

    def __init__(self, info: Any, store_path: str) -> None:
        self._info = info
        self._store_path = os.path.abspath(store_path)

    @property
    def store_path(self) -> str:
        """The absolute path of the store the layer was read from."""
        return self._store_path

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__") or name in Layer.__slots__:
            raise AttributeError(name)
        return getattr(self._info, name)

    def __dir__(self) -> List[str]:
        return sorted(set(dir(type(self))) | {n for n in dir(self._info) if not n.startswith("_")})

    def __repr__(self) -> str:
        return repr(self._info)

    def __reduce__(self):
        return _reopened_layer, (self._store_path, self._info.name, self._info.level)


class Store:
    """Store(path, create=False)

    A wavetile tile store (the SQLite file `wavetile encode` writes); path is a str or a
    pathlib.Path. Without `create` the file must exist and be a store (StoreError otherwise);
    with it a missing file is made by the first write. A missing store without `create` raises
    StoreNotFoundError (a StoreError and a FileNotFoundError). Every call opens the file on its
    own, so one Store may be used from several threads, and it pickles as its absolute path:
    unpickled, it opens the store without `create` (StoreNotFoundError where the file is not).

    A store is a context manager (`with wavetile.Store(path) as store:`; afterwards its calls
    raise ValueError), iterable over its layers (Layer objects, as store.layers), and indexable
    by layer name (store['dem'] is store.layer('dem'); KeyError for names it does not hold).
    """

    def __init__(self, path: Any, create: bool = False) -> None:
        path, create = arg.path(path), arg.flag(create, "create")
        if not create and not os.path.exists(path):
            raise StoreNotFoundError(errno.ENOENT, "no such store (create=True makes one)", path)
        self._store = _wavetile.Store(path, create)
        self._closed = False

    @property
    def path(self) -> str:
        return self._store.path

    def _open(self):
        if self._closed:
            raise ValueError(f"{self.path}: the store is closed")
        return self._store

    @property
    def layers(self) -> List[Layer]:
        """The layers of the store (a list of Layer)."""
        return [Layer(info, self.path) for info in self._open().layers]

    def layer(self, name: Optional[str] = None, level: int = 0) -> Layer:
        """layer(name=None, level=0) -> Layer

        The named layer; without a name the only one (ValueError when there are several or none).
        With level=N its overview level N (1 .. len(Layer.overview_factors)): its size and its
        geotransform scaled to it.
        """
        return Layer(self._open().layer(arg.optional_text(name, "name"), arg.integer(level, "level")), self.path)

    def read(self, layer: Optional[str] = None, window: Any = None, threads: int = 0, band_axis: int = -1,
             level: int = 0) -> np.ndarray:
        """read(layer=None, window=None, threads=0, band_axis=-1, level=0) -> numpy.ndarray

        Unpacks a layer, or a window of it, with the values `wavetile decode` writes back:
        attribute layers H x W in their source dtype (Layer.dtype; float32 when the store does
        not know it; lossy values rounded and clamped to an integer dtype) with absent nodes as
        the layer's no-data value (NaN when it is NaN), gray and semantic uint8 H x W, RGBA uint8 H x W x 4
        (pixels whose alpha marks no-data get the no-data colour); a layer of B bands
        (Layer.bands) H x W x B. band_axis=0 puts the bands first (B x H x W). window is
        (xoff, yoff, xsize, ysize), a rasterio Window or rasterio's ((row_start, row_stop),
        (col_start, col_stop)). Only the tiles the window needs are decoded, on `threads`
        threads (0: all cores), without the GIL. A damaged or missing tile raises StoreError.
        level=N reads overview level N instead (the window in its nodes; ValueError for a level
        the layer lacks).
        """
        array = self._open().read(arg.optional_text(layer, "layer"), arg.window(window),
                                  arg.integer(threads, "threads"), arg.integer(level, "level"))
        return arg.bands_placed(array, band_axis)

    def read_tile(self, layer: Optional[str], row: int, column: int, level: int = 0) -> np.ndarray:
        """read_tile(layer, row, column, level=0) -> numpy.ndarray

        One tile (of overview level `level`), with the values of read().
        """
        return self._open().read_tile(arg.optional_text(layer, "layer"), arg.integer(row, "row"),
                                      arg.integer(column, "column"), arg.integer(level, "level"))

    def records(self, layer: Optional[str] = None, level: int = 0, band: int = 1) -> Dict[Tuple[int, int], bytes]:
        """records(layer=None, level=0, band=1) -> dict

        The stored records of a band of a layer (of overview level `level`), {(row, column):
        bytes} (the bands of an RGBA layer share their records).
        """
        return self._open().records(arg.optional_text(layer, "layer"), arg.integer(level, "level"),
                                    arg.integer(band, "band"))

    def build_overviews(self, factors: Sequence[int], layer: Optional[str] = None, resampling: Optional[str] = None,
                        threads: int = 0) -> Layer:
        """build_overviews(factors, layer=None, resampling=None, threads=0) -> Layer

        Replaces the overview levels of a layer with levels of `factors` (e.g. [2, 4, 8]; [] removes
        them), computed from its decoded full-resolution tiles, as gdaladdo does: in one
        transaction, so that a failure leaves the layer as it was. resampling: 'average',
        'nearest' or 'mode' (default: 'mode' for semantic layers, 'average' otherwise).
        """
        factors = [arg.integer(f, "factors") for f in factors]
        return Layer(self._open().build_overviews(arg.optional_text(layer, "layer"), factors,
                                                  resampling=arg.optional_text(resampling, "resampling"),
                                                  threads=arg.integer(threads, "threads")), self.path)

    def write(self, name: str, array: Any, geotransform: Any = None, crs: Any = None, nodata: Optional[float] = None,
              layer_type: str = "auto", mode: Optional[str] = None, rel_err: Optional[float] = None,
              strict: bool = False, tile_size: int = 256, palette: Any = None, overwrite: bool = False,
              threads: int = 0, band_axis: Optional[int] = None, max_abs_err: Optional[float] = None,
              accept_float32: bool = False, overviews: Union[str, Sequence[int]] = "auto",
              resampling: Optional[str] = None, descriptions: Optional[Sequence[Optional[str]]] = None,
              colorinterp: Optional[Sequence[Any]] = None, transform: Any = None, *,
              layer: Any = arg.NOT_GIVEN) -> List[Dict[str, Any]]:
        """write(name, array, geotransform=None, crs=None, nodata=None, layer_type='auto', mode=None,
              rel_err=None, strict=False, tile_size=256, palette=None, overwrite=False, threads=0,
              band_axis=None, max_abs_err=None, accept_float32=False, overviews='auto',
              resampling=None, descriptions=None, colorinterp=None, transform=None) -> list of dict

        Packs an array into the store as `wavetile encode` packs a raster of the same bands, as
        one layer: H x W (one band), H x W x B or B x H x W (B bands; as rasterio's read() gives
        them); band_axis=0 (bands first) or -1 (bands last) says which where the shape does not
        (the axis of 1 to 4 entries, else the one shorter than the other two). descriptions and
        colorinterp give each band its description and colour interpretation (GDAL's names,
        'red', 'gray', 'undefined', ..., or rasterio's ColorInterp; as rasterio's src.descriptions
        and src.colorinterp give them); without colorinterp 3 or 4 uint8 bands are red, green,
        blue (and alpha). With layer_type='auto' 3 or 4 uint8 bands that are colour become one RGBA
        layer; other bands one layer holding each band: attribute when they are float or 16/32-bit
        integers (NaN nodes become the marker), semantic for a uint8 band with a palette, gray
        otherwise. mode is
        'lossy' (default, rel_err 0.01) or 'lossless'; semantic layers are loss-less unless
        mode, rel_err, max_abs_err or strict is given. max_abs_err bounds every valid node's
        absolute error (RGBA: of the Y plane); rel_err=0 with it asks for the bound alone. rel_err,
        max_abs_err and strict=True apply to lossy mode only (ValueError with mode='lossless').
        layer= is the old name of layer_type= and still taken.

        geotransform: six numbers in GDAL order (x origin, pixel width, row rotation, y origin,
        column rotation, pixel height) or an affine transform (rasterio's `src.transform`,
        anything with to_gdal() or coefficients a to f). transform: rasterio's name for it,
        an affine transform or six numbers in affine order (a, b, c, d, e, f; or the nine of
        tuple(Affine)); give one of the two. crs: WKT, 'EPSG:n', an EPSG code, a PROJ string or
        a CRS object with to_wkt() (rasterio's `src.crs`, pyproj). nodata: the no-data value
        (rasterio's `src.nodata`); ValueError when the array's type cannot hold it (NaN or
        1e10 for int16, -1 for uint8). palette: 1 to 256 (r, g, b) or (r, g, b, a) entries.
        descriptions: None for a band gives it none (as rasterio's src.descriptions).

        An xarray DataArray brings what it carries, for the arguments not given: CRS and
        transform (rio.crs and rio.transform() when rioxarray is imported, else the spatial_ref
        coordinate's crs_wkt and GeoTransform, else its x and y pixel centres), no-data
        (rio.encoded_nodata or rio.nodata, else _FillValue or nodata in encoding or attributes),
        the band names (its long_name attribute, or a band coordinate of texts) and where its
        band dimension is. A masked read (NaN nodes, _FillValue and an integer dtype in
        encoding, as xarray and open_dataarray give it) is written in that integer dtype with
        the fill value again. A numpy masked array writes its masked nodes as no-data: nodata
        when given (an unmasked node must not have it), else its fill_value when the type holds
        it and no unmasked node has it, else NaN for floats, else the integer type's minimum,
        its maximum, or the smallest value the data does not use (the layer's `nodata` says
        which).

        A dask array (or a DataArray over one) is computed block by block into a memory map of
        an anonymous file beside the store, which the layer is then packed from: the array
        never sits in memory whole, and the layer, its levels and the summary are those of the
        same values as a numpy array.

        Every tile is unpacked again and measured as the codec measures it (the nodes that are
        not no-data; RGBA: the Y plane); the codec keeps a tile within 1.05 x rel_err and within
        max_abs_err, and strict re-packs the tiles that miss rel_err or the bound, at a tighter
        target or loss-less. All layers go in one transaction (a failure leaves the store as it was);
        tiles are packed on `threads` threads (0: all cores) without the GIL. Loss-less mode
        refuses values a 32-bit float cannot hold exactly (float64, 32-bit integers beyond
        2**24) unless accept_float32 rounds them (counted in the summary's
        'rounded_to_float32'). Returns one summary dict per layer written, with the keys and
        values `wavetile encode --json` gives for the layer (name, settings, tiles, bytes,
        source bytes and the ratio against them, errors, record kinds, levels).

        overviews: 'auto' (2x, 4x, ... until a level fits one tile), 'none' or factors such as
        [2, 4, 8]; resampling: 'average', 'nearest' or 'mode' (default: 'mode' for semantic
        layers, 'average' otherwise), as `wavetile encode --overviews --resampling`.
        """
        name = arg.text(name, "name")
        if transform is not None:
            if geotransform is not None:
                raise TypeError("write takes geotransform (GDAL order) or transform (affine order), not both")
            geotransform = inputs.transform_as_gdal(transform)
        if inputs.is_dataarray(array):
            given = inputs.dataarray_metadata(array, geotransform_given=geotransform is not None)
            array = given.values
            band_axis = given.band_axis if band_axis is None else band_axis
            geotransform = given.geotransform if geotransform is None else geotransform
            crs = given.crs if crs is None else crs
            nodata = given.nodata if nodata is None else nodata
            descriptions = given.descriptions if descriptions is None else descriptions
        nodata = arg.optional_number(nodata, "nodata")
        if isinstance(array, np.ma.MaskedArray):
            array, nodata = inputs.unmasked(array, nodata)
        if inputs.is_dask(array):
            arg.bands_last(array, band_axis, range(1, 5), "write", _WRITE_EXPECTED, shortest=True)  # before computing
            array = inputs.spilled(array, os.path.dirname(os.path.abspath(self.path)))
        if not isinstance(array, np.ndarray):
            array = np.asarray(array)
        nodata = inputs.checked_nodata(nodata, array.dtype)
        if descriptions is not None and not isinstance(descriptions, str):
            descriptions = ["" if d is None else d for d in descriptions]
        array = arg.bands_last(array, band_axis, range(1, 5), "write", _WRITE_EXPECTED, shortest=True)
        return self._open().write(
            name, array, geotransform=arg.geotransform(geotransform), crs=arg.crs(crs),
            nodata=nodata, layer_type=arg.layer_type(layer_type, layer),
            mode=arg.optional_text(mode, "mode"), rel_err=arg.optional_number(rel_err, "rel_err"),
            max_abs_err=arg.optional_number(max_abs_err, "max_abs_err"),
            strict=arg.flag(strict, "strict"), tile_size=arg.integer(tile_size, "tile_size"), palette=palette,
            overwrite=arg.flag(overwrite, "overwrite"), threads=arg.integer(threads, "threads"),
            accept_float32=arg.flag(accept_float32, "accept_float32"),
            overviews=_overviews_spec(overviews), resampling=arg.optional_text(resampling, "resampling"),
            descriptions=arg.optional_texts(descriptions, "descriptions"),
            colorinterp=arg.optional_texts(colorinterp, "colorinterp"))

    def close(self) -> None:
        """Ends the use of this object (the file itself is opened by each call and never held)."""
        self._closed = True

    def __enter__(self) -> "Store":
        self._open()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __iter__(self) -> Iterator[Layer]:
        return iter(self.layers)

    def __len__(self) -> int:
        return len(self.layers)

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and any(l.name == name for l in self.layers)

    def __getitem__(self, name: str) -> Layer:
        if not isinstance(name, str):
            raise TypeError(f"a store is indexed by layer name (a string), not {name!r}")
        layers = self.layers
        for l in layers:
            if l.name == name:
                return l
        raise KeyError(f"{self.path} holds no layer {name!r} (it holds {', '.join(l.name for l in layers) or 'none'})")

    def __repr__(self) -> str:
        return f"wavetile.Store({self.path!r})"

    def __reduce__(self):
        return _reopened_store, (os.path.abspath(self.path),)


def plan_layers(path: Any, layer_type: str = "auto", bands: Union[int, Sequence[int], None] = None,
                nodata: Optional[float] = None, name: str = "", tile_size: int = 256, mode: Optional[str] = None,
                rel_err: Optional[float] = None, strict: bool = False, max_abs_err: Optional[float] = None,
                accept_float32: bool = False, *, layer: Any = arg.NOT_GIVEN) -> List[Dict[str, Any]]:
    """plan_layers(path, layer_type='auto', bands=None, nodata=None, name='', tile_size=256, mode=None,
                rel_err=None, strict=False, max_abs_err=None, accept_float32=False) -> list of dict

    The layers `wavetile encode` would make of the raster at `path` with the same options
    (bands: the bands of the layer, 1-based, in their order, as `--bands 4,3,2`; a number for
    one; None: every band; name '': the file name without extension): one dict per layer with
    'info' (the layer's fields), 'bands' (1-based), 'accept_float32' (whether reading it
    rounds values a 32-bit float cannot hold exactly, as Store.write's accept_float32) and
    'mask_is_nodata' (whether the nodes the raster's mask masks become no-data). layer= is
    the old name of layer_type= and still taken.
    """
    return _wavetile.plan_layers(arg.path(path), layer_type=arg.layer_type(layer_type, layer),
                                 bands=arg.bands(bands),
                                 nodata=arg.optional_number(nodata, "nodata"), name=arg.text(name, "name"),
                                 tile_size=arg.integer(tile_size, "tile_size"), mode=arg.optional_text(mode, "mode"),
                                 rel_err=arg.optional_number(rel_err, "rel_err"),
                                 max_abs_err=arg.optional_number(max_abs_err, "max_abs_err"),
                                 strict=arg.flag(strict, "strict"),
                                 accept_float32=arg.flag(accept_float32, "accept_float32"))
