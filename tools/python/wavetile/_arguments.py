"""Arguments as Python users pass them, turned into what the compiled module takes.

Each function takes the value and the argument's name and raises TypeError (the
wrong kind of object) or ValueError (the right kind, a wrong value) naming the
argument, what it expects and what it got.
"""
import numbers
import operator
import os

import numpy as np


def _shown(value):
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def text(value, name):
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string, not {_shown(value)}")
    return value


def optional_text(value, name):
    return None if value is None else text(value, name)


# The default of an argument kept under an old name: not given.
NOT_GIVEN = object()


def layer_type(value, old_name, default="auto"):
    """A layer type: layer_type, or `layer`, its old name (NOT_GIVEN: not given); `default` is layer_type's."""
    if old_name is NOT_GIVEN:
        return text(value, "layer_type")
    if value != default:
        raise TypeError("pass layer_type or layer (its old name), not both")
    return text(old_name, "layer")


def integer(value, name):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {_shown(value)}") from None


def number(value, name):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {_shown(value)}")
    return float(value)


def optional_number(value, name):
    return None if value is None else number(value, name)


def flag(value, name):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {_shown(value)}")
    return bool(value)


def path(value, name="path"):
    """A file name: str or os.PathLike (pathlib.Path); a Store gives its own path."""
    if hasattr(value, "path") and hasattr(value, "layers"):
        return value.path
    if isinstance(value, (str, os.PathLike)):
        named = os.fspath(value)
        if isinstance(named, str):
            return named
    raise TypeError(f"{name} must be a file name (str or pathlib.Path), not {_shown(value)}")


def record(value, name="record"):
    """The bytes of a record, from bytes or anything with the buffer protocol."""
    if isinstance(value, str):
        raise TypeError(f"{name} must be bytes, not str")
    if isinstance(value, bytes):
        return value
    try:
        return memoryview(value).tobytes()
    except TypeError:
        raise TypeError(f"{name} must be bytes (or a bytearray, memoryview or numpy buffer), not "
                        f"{_shown(value)}") from None


_GEOTRANSFORM = ("six numbers in GDAL order (x origin, pixel width, row rotation, y origin, column rotation, "
                 "pixel height) or an affine transform (rasterio's Affine, anything with to_gdal() or with "
                 "the coefficients a to f)")


def geotransform(value):
    """GDAL's six numbers from a GDAL sequence or an affine transform; None stays None."""
    if value is None:
        return None
    if callable(getattr(value, "to_gdal", None)):
        numbers_given = value.to_gdal()
    elif all(hasattr(value, k) for k in "abcdef"):
        numbers_given = (value.c, value.a, value.b, value.f, value.d, value.e)
    elif isinstance(value, (str, bytes)) or not hasattr(value, "__len__"):
        raise TypeError(f"geotransform must be {_GEOTRANSFORM}, not {_shown(value)}")
    else:
        numbers_given = value
    if len(numbers_given) != 6:
        raise ValueError(f"geotransform must be {_GEOTRANSFORM}, not {len(numbers_given)} numbers "
                         f"{_shown(tuple(numbers_given))}")
    try:
        result = tuple(number(v, "geotransform") for v in numbers_given)
    except TypeError:
        raise TypeError(f"geotransform must be {_GEOTRANSFORM}, not {_shown(value)}") from None
    if not all(np.isfinite(result)):
        raise ValueError(f"geotransform must hold finite numbers, not {_shown(result)}")
    return result


def crs(value):
    """A text GDAL's SetFromUserInput takes, from WKT, 'EPSG:n', an EPSG code or a CRS object."""
    if value is None:
        return None
    if callable(getattr(value, "to_wkt", None)):
        value = value.to_wkt()
    elif isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)):
        value = f"EPSG:{int(value)}"
    if not isinstance(value, str) or not value.strip():
        raise TypeError(f"crs must be WKT, 'EPSG:n', an EPSG code (int) or an object with to_wkt() (rasterio's "
                        f"or pyproj's CRS), not {_shown(value)}")
    return value


_WINDOW = ("(xoff, yoff, xsize, ysize), a rasterio Window or rasterio's ((row_start, row_stop), "
           "(col_start, col_stop))")


def _whole(value, window):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"window must be {_WINDOW}, not {_shown(window)}")
    if value != int(value):
        raise ValueError(f"window must hold whole numbers of nodes, not {_shown(window)}")
    return int(value)


def window(value):
    """(xoff, yoff, xsize, ysize) from any of the three forms; None stays None."""
    if value is None:
        return None
    if all(hasattr(value, k) for k in ("col_off", "row_off", "width", "height")):
        return tuple(_whole(v, value) for v in (value.col_off, value.row_off, value.width, value.height))
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__"):
        raise TypeError(f"window must be {_WINDOW}, not {_shown(value)}")
    if len(value) == 4:
        return tuple(_whole(v, value) for v in value)
    if len(value) == 2 and all(hasattr(r, "__len__") and len(r) == 2 for r in value):
        (r0, r1), (c0, c1) = ((_whole(a, value), _whole(b, value)) for a, b in value)
        return c0, r0, c1 - c0, r1 - r0
    raise ValueError(f"window must be {_WINDOW}, not {_shown(value)}")


def band_axis(value):
    """Where the bands are: 0 (first) or -1 (last); None stays None (decided by the shape)."""
    if value is None:
        return None
    axis = integer(value, "band_axis")
    if axis in (0, -3):
        return 0
    if axis in (-1, 2):
        return -1
    raise ValueError(f"band_axis must be 0 (bands, rows, columns, as rasterio and GDAL) or -1 (rows, columns, "
                     f"bands), not {axis}")


def bands_last(array, axis, band_counts, what, expected, shortest=False):
    """`array` as rows x columns (x bands), a view of it.

    A 3-dimensional array has its bands first (bands x rows x columns, as rasterio and GDAL read
    them) or last; `axis` says which, else the axis whose size is in `band_counts` does. When
    both could be, the caller must say. With `shortest` any number of bands is taken, and
    where no axis has a size in `band_counts` the first or last one shorter than the other two
    is the bands'. `what` and `expected` word the errors.
    """
    axis = band_axis(axis)
    if array.ndim == 2 and axis is None:
        return array
    if array.ndim != 3:
        raise ValueError(f"{what} takes {expected}, not an array of shape {array.shape}")
    if axis is None:
        first, last = array.shape[0] in band_counts, array.shape[2] in band_counts
        if shortest and not (first or last):
            first = array.shape[0] < min(array.shape[1], array.shape[2])
            last = array.shape[2] < min(array.shape[0], array.shape[1])
        if first and last:
            raise ValueError(f"{what}: an array of shape {array.shape} may have its bands first or last; pass "
                             f"band_axis=0 (bands, rows, columns, as rasterio and GDAL) or band_axis=-1 (rows, "
                             f"columns, bands)")
        if not (first or last):
            raise ValueError(f"{what} takes {expected}, not an array of shape {array.shape}")
        axis = 0 if first else -1
    if array.shape[axis] not in band_counts and not shortest:
        raise ValueError(f"{what} takes {expected}, not an array of shape {array.shape} with band_axis={axis}")
    return np.moveaxis(array, 0, -1) if axis == 0 else array


def optional_texts(value, name):
    """A list of texts (str, or objects with a name such as rasterio's ColorInterp), or None."""
    if value is None:
        return None
    if isinstance(value, str):
        raise TypeError(f"{name} must be a list of texts, one per band, not the text {_shown(value)}")
    out = []
    for v in value:
        v = getattr(v, "name", v)
        if not isinstance(v, str):
            raise TypeError(f"{name} must be a list of texts, one per band, not {_shown(value)}")
        out.append(v)
    return out


def bands(value):
    """Bands 1-based: a number, a list of numbers, or None or 0 (every band)."""
    if value is None or (not isinstance(value, (list, tuple)) and integer(value, "bands") == 0):
        return []
    if isinstance(value, (list, tuple)):
        return [integer(v, "bands") for v in value]
    return [integer(value, "bands")]


def bands_placed(array, axis):
    """A rows x columns x bands result with its bands where `axis` (0 or -1) asks."""
    if band_axis(axis) == 0 and array.ndim == 3:
        return np.ascontiguousarray(np.moveaxis(array, -1, 0))
    return array
