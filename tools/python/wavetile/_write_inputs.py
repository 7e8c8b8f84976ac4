"""What Store.write takes beyond plain numpy arrays: the georeferencing, no-data and band names
an xarray DataArray carries (rioxarray's conventions), the mask of a numpy masked array, affine
transforms, and no-data values checked against the array's type.

Nothing here imports xarray or rioxarray: objects are recognised by what they have.
"""
import numbers
import sys
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

GeoTransform = Tuple[float, ...]  # six numbers in GDAL order

_AFFINE = ("an affine transform (rasterio's Affine, anything with to_gdal() or the coefficients a to f) or "
           "six numbers in affine order (a, b, c, d, e, f: x = a col + b row + c, y = d col + e row + f)")


def _number(value: Any, what: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"transform must be {_AFFINE}, not {what}")
    return float(value)


def transform_as_gdal(value: Any) -> Any:
    """`transform=` as geotransform= takes it: objects with to_gdal() or a to f pass as they are;
    a sequence is in affine order (six numbers, or the nine of tuple(Affine), whose last row
    must be 0, 0, 1) and becomes GDAL's (c, a, b, f, d, e)."""
    if value is None or callable(getattr(value, "to_gdal", None)) or all(hasattr(value, k) for k in "abcdef"):
        return value
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__"):
        raise TypeError(f"transform must be {_AFFINE}, not {value!r}")
    given = [_number(v, repr(value)) for v in value]
    if len(given) == 9 and given[6:] == [0.0, 0.0, 1.0]:
        given = given[:6]
    if len(given) != 6:
        raise ValueError(f"transform must be {_AFFINE}, not {len(given)} numbers {tuple(given)!r}")
    a, b, c, d, e, f = given
    return (c, a, b, f, d, e)


def checked_nodata(nodata: Optional[float], dtype: np.dtype) -> Optional[float]:
    """nodata when the array's type holds it exactly (NaN only for floats), else ValueError."""
    if nodata is None or dtype.kind not in "iuf":
        return nodata
    if dtype.kind == "f":
        if np.isnan(nodata) or dtype.itemsize >= 8 or abs(nodata) <= np.finfo(dtype).max:
            return nodata
        raise ValueError(f"nodata={nodata!r} is beyond the range of the array's type {dtype.name} "
                         f"(+-{np.finfo(dtype).max:g})")
    limits = np.iinfo(dtype)
    if not np.isfinite(nodata) or nodata != int(nodata) or not limits.min <= nodata <= limits.max:
        raise ValueError(f"nodata={nodata!r} is no value of the array's type {dtype.name} (whole numbers "
                         f"{limits.min} to {limits.max}); give one it holds, or write the array as floats")
    return nodata


def _holds(dtype: np.dtype, value: Any) -> bool:
    """Whether `value` is a number that `dtype` holds exactly (NaN only for floats)."""
    try:
        value = float(value)
    except (TypeError, ValueError):
        return False
    if dtype.kind == "f":
        return bool(np.isnan(value) or dtype.type(value) == value)
    limits = np.iinfo(dtype)
    return bool(np.isfinite(value) and value == int(value) and limits.min <= value <= limits.max)


def _unused_value(valid: np.ndarray, dtype: np.dtype) -> float:
    """A value of the integer `dtype` that no valid node has: its minimum, its maximum, else the
    smallest one the data does not use."""
    limits = np.iinfo(dtype)
    for candidate in (limits.min, limits.max):
        if not (valid == candidate).any():
            return float(candidate)
    used = np.unique(valid)
    gaps = np.flatnonzero(np.diff(used.astype(np.int64)) > 1)
    if gaps.size == 0:
        raise ValueError(f"the masked array uses every value of its type {dtype.name}: there is none left for "
                         f"no-data; write it as floats")
    return float(used[gaps[0]] + 1)


def unmasked(array: np.ma.MaskedArray, nodata: Optional[float]) -> Tuple[np.ndarray, Optional[float]]:
    """A masked array as plain data whose masked nodes hold the no-data value, and that value:
    `nodata` when given (ValueError when an unmasked node has it), else the array's fill_value
    when its type holds it and no unmasked node has it, else NaN for floats, else an unused
    value of the integer type (_unused_value)."""
    mask = np.ma.getmaskarray(array)
    data = np.ma.getdata(array)
    if not mask.any():
        return data, nodata
    dtype = data.dtype
    if dtype.kind not in "iuf":
        raise TypeError(f"a masked array of {dtype.name} cannot be written: give numbers")
    valid = data[~mask]

    def used(value: float) -> bool:
        return bool(np.isnan(valid).any()) if np.isnan(value) else bool((valid == value).any())

    if nodata is not None:
        checked_nodata(nodata, dtype)
        if used(nodata):
            raise ValueError(f"nodata={nodata!r} is also the value of unmasked nodes of the masked array; give "
                             f"another one, or none to have one chosen")
    elif _holds(dtype, array.fill_value) and not used(float(array.fill_value)):
        nodata = float(array.fill_value)
    elif dtype.kind == "f" and not used(np.nan):
        nodata = float("nan")
    elif dtype.kind == "f":
        raise ValueError("the masked array has unmasked NaN nodes and no fill_value it does not use: give nodata")
    else:
        nodata = _unused_value(valid, dtype)
    return np.where(mask, dtype.type(nodata), data), nodata


class DataArrayMetadata(NamedTuple):
    """What a DataArray says about itself, as Store.write's arguments (None: not said)."""

    values: Any
    band_axis: Optional[int]
    geotransform: Optional[GeoTransform]
    crs: Any
    nodata: Optional[float]
    descriptions: Optional[List[str]]


def is_dataarray(array: Any) -> bool:
    return all(hasattr(array, k) for k in ("dims", "coords", "attrs", "encoding", "variable"))


def _grid_mapping(array: Any) -> dict:
    """The attributes of the coordinate that holds the CRS (rioxarray's spatial_ref)."""
    name = array.encoding.get("grid_mapping") or array.attrs.get("grid_mapping") or "spatial_ref"
    return dict(array.coords[name].attrs) if name in array.coords else {}


def _geotransform_of_coordinates(array: Any) -> Optional[GeoTransform]:
    """The geotransform of evenly spaced 1-D x and y pixel-centre coordinates, as rioxarray
    computes it."""
    if "x" not in array.coords or "y" not in array.coords:
        return None
    x, y = np.asarray(array.coords["x"].values, np.float64), np.asarray(array.coords["y"].values, np.float64)
    if x.ndim != 1 or y.ndim != 1 or x.size < 2 or y.size < 2:
        return None
    dx, dy = (x[-1] - x[0]) / (x.size - 1), (y[-1] - y[0]) / (y.size - 1)
    return (float(x[0] - dx / 2), float(dx), 0.0, float(y[0] - dy / 2), 0.0, float(dy))


def _rio(array: Any) -> Any:
    """rioxarray's accessor when rioxarray is imported, else None."""
    try:
        return array.rio
    except AttributeError:
        return None


def _band_axis(dims: Sequence[str]) -> Optional[int]:
    if len(dims) == 3 and "band" in dims:
        return {0: 0, 2: -1}.get(list(dims).index("band"))
    return None


def _descriptions(array: Any, bands: int) -> Optional[List[str]]:
    """The band names: the long_name attribute (a text for one band, one per band as rioxarray
    writes them), else a band coordinate of texts."""
    names = array.attrs.get("long_name")
    if isinstance(names, str):
        names = [names]
    if names is None and "band" in array.coords and array.coords["band"].dtype.kind in "UO":
        names = [str(v) for v in array.coords["band"].values]
    if names is None or len(names) != bands or not all(isinstance(n, str) or n is None for n in names):
        return None
    return [n or "" for n in names]


def is_dask(array: Any) -> bool:
    return callable(getattr(array, "__dask_graph__", None)) and hasattr(array, "chunks")


def _encoded(values: Any, fill: Optional[float], encoded_dtype: Any) -> Any:
    """The values of a masked read (floats with NaN for no-data) in the stored integer dtype
    again, with `fill` at the NaN nodes, when every other node is a whole number it holds; else
    the values as they are. Dask arrays stay lazy (their check is one pass over them)."""
    if fill is None or encoded_dtype is None:
        return values
    dtype = np.dtype(encoded_dtype)
    if not is_dask(values):
        values = np.asarray(values)
    if dtype.kind not in "iu" or values.dtype.kind != "f" or not _holds(dtype, fill):
        return values
    absent = np.isnan(values)
    known = np.where(absent, 0, values)
    checks = ((known == np.round(known)).all(), known.min(), known.max())
    if is_dask(values):
        import dask

        checks = dask.compute(*checks)
    whole, low, high = checks
    limits = np.iinfo(dtype)
    if not (whole and low >= limits.min and high <= limits.max):
        return values
    return np.where(absent, fill, values).astype(dtype)


def _current_client() -> Any:
    """The dask.distributed Client dask would compute on (the current or default one), or None."""
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return None
    try:
        return distributed.default_client()
    except ValueError:
        return None


def spilled(array: Any, folder: str, pending: int = 8) -> np.ndarray:
    """A dask array computed block by block into a memory map of an anonymous file in `folder`
    (deleted when the map goes): the whole array never sits in memory, and the map is a numpy
    array the store writes as any other. Blocks are computed on threads here, or, where a
    dask.distributed Client is current (as dask would use it), on its cluster, at most `pending`
    at once, and written here as they arrive."""
    import tempfile

    import dask.array as da

    with tempfile.TemporaryFile(dir=folder, prefix=".wavetile-spill-") as f:
        mapped = np.memmap(f, dtype=array.dtype, mode="w+", shape=array.shape)
    client = _current_client()
    if client is None:
        # Threads: the map is this process's memory, which other processes would write copies of.
        da.store(array, mapped, lock=False, scheduler="threads")
        return mapped
    import distributed

    blocks = iter([tuple(slice(s, s + n) for s, n in zip(start, sizes))
                   for start, sizes in _block_corners(array.chunks)])
    place, arriving = {}, distributed.as_completed()

    def submit():
        block = next(blocks, None)
        if block is not None:
            future = client.compute(array[block])
            place[future] = block
            arriving.add(future)

    for _ in range(pending):
        submit()
    for future in arriving:
        mapped[place.pop(future)] = future.result()
        submit()
    return mapped


def _block_corners(chunks: Tuple[Tuple[int, ...], ...]) -> List[Tuple[Tuple[int, ...], Tuple[int, ...]]]:
    """(start, sizes) of every block of an array of these chunks, in row-major order."""
    import itertools

    starts = [np.concatenate([[0], np.cumsum(c)[:-1]]).astype(int).tolist() for c in chunks]
    return [(tuple(st), tuple(sz)) for st, sz in zip(itertools.product(*starts), itertools.product(*chunks))]


def dataarray_metadata(array: Any, geotransform_given: bool = False) -> DataArrayMetadata:
    """The values and what rioxarray (when imported) or the CF attributes say of a DataArray:
    CRS and transform (rio.crs and rio.transform(), else the spatial_ref coordinate's crs_wkt
    and GeoTransform, else the x and y coordinates; no transform when the caller gives one),
    no-data (rio.encoded_nodata or rio.nodata, else _FillValue or nodata of encoding or
    attributes), band names and where the bands are."""
    rio = _rio(array)
    grid = _grid_mapping(array)
    crs = grid.get("crs_wkt") or grid.get("spatial_ref") or None
    geotransform = None
    if "GeoTransform" in grid and not geotransform_given:
        try:
            geotransform = tuple(float(v) for v in str(grid["GeoTransform"]).split())
        except ValueError:
            geotransform = ()
        if len(geotransform) != 6:
            raise ValueError(f"the DataArray's GeoTransform attribute {grid['GeoTransform']!r} is not six numbers "
                             f"in GDAL order; give geotransform= or transform=")
    if geotransform is None and not geotransform_given:
        geotransform = _geotransform_of_coordinates(array)
    if rio is not None:
        crs = rio.crs or crs
        if geotransform is not None:
            geotransform = rio.transform().to_gdal()
    fill = array.encoding.get("_FillValue")
    nodata = fill
    for source in (array.attrs, array.encoding):
        for key in ("_FillValue", "nodata", "missing_value"):
            if nodata is None and source.get(key) is not None:
                nodata = source.get(key)
    if rio is not None:
        nodata = rio.encoded_nodata if rio.encoded_nodata is not None else rio.nodata
    nodata = None if nodata is None else float(nodata)
    values = array.data
    if fill is not None:
        values = _encoded(values, nodata, array.encoding.get("dtype"))
    bands = array.sizes.get("band", 1) if array.ndim == 3 else 1
    return DataArrayMetadata(values, _band_axis(array.dims), geotransform, crs, nodata,
                             _descriptions(array, bands))
