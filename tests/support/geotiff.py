"""GeoTIFF rasters made by the Python tests (the package, the GDAL driver
and the map server) as input of the tool and of the driver.

ctest puts this folder on PYTHONPATH of those tests.
"""
from osgeo import gdal, osr

gdal.UseExceptions()

# A colour table for class rasters with the values 0 .. 5.
CLASS_COLOURS = [(40 * i, 200 - 30 * i, 90) for i in range(6)]


def write_geotiff(path, bands, dtype=gdal.GDT_Byte, geo=None, epsg=None, nodata=None, palette=None, alpha=False):
    """Writes the 2-D arrays `bands` (all of one shape) as a GeoTIFF of GDAL
    type `dtype` (bytes unless told). `geo`: the geotransform, with `epsg` the CRS; `nodata`: the
    no-data value of every band; `palette`: RGB triples, the opaque colour
    table of band 1; `alpha`: the last band is the alpha band."""
    h, w = bands[0].shape
    ds = gdal.GetDriverByName("GTiff").Create(str(path), w, h, len(bands), dtype)
    if geo:
        ds.SetGeoTransform(geo)
    if epsg:
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(epsg)
        ds.SetSpatialRef(srs)
    for i, values in enumerate(bands, start=1):
        band = ds.GetRasterBand(i)
        if nodata is not None:
            band.SetNoDataValue(nodata)
        band.WriteArray(values)
    if palette:
        table = gdal.ColorTable()
        for i, colour in enumerate(palette):
            table.SetColorEntry(i, tuple(colour) + (255,))
        ds.GetRasterBand(1).SetColorTable(table)
    if alpha:
        ds.GetRasterBand(len(bands)).SetColorInterpretation(gdal.GCI_AlphaBand)
    ds = None
