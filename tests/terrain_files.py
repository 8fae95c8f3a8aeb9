"""Small terrain files written by rasterio, Pillow and NumPy themselves, for the terrain tests."""
import numpy as np
import rasterio
from PIL import Image
from affine import Affine

CRS = "EPSG:32633"
TRANSFORM = Affine(30.0, 0.0, 500_000.0, 0.0, -30.0, 5_200_000.0)
NODATA = -9999.0


def dem_heights(rows=24, columns=32):
    """Float32 heights in metres: a slope to the south-east with a bump, no two cells alike."""
    r, c = np.mgrid[0:rows, 0:columns]
    heights = 800.0 - 3.5 * r + 1.25 * c + 40.0 * np.exp(-((r - 8) ** 2 + (c - 20) ** 2) / 30.0)
    return (heights + 0.001 * (r * columns + c)).astype(np.float32)


def write_geotiff(path, heights, *, nodata=None, crs=CRS, transform=TRANSFORM, dtype=None):
    with rasterio.open(path, "w", driver="GTiff", width=heights.shape[1], height=heights.shape[0],
                       count=1, dtype=dtype or heights.dtype, crs=crs, transform=transform,
                       nodata=nodata) as dst:
        dst.write(heights, 1)


def write_ascii(path, heights, *, nodata=None):
    with rasterio.open(path, "w", driver="AAIGrid", width=heights.shape[1], height=heights.shape[0],
                       count=1, dtype=heights.dtype, crs=CRS, transform=TRANSFORM, nodata=nodata,
                       SIGNIFICANT_DIGITS=9) as dst:
        dst.write(heights, 1)


def write_png(path, values):
    Image.fromarray(values).save(path)


def write_raw(path, values, dtype):
    np.asarray(values, dtype=dtype).tofile(path)


def write_sparse_tif(path, columns, rows, dtype="uint8"):
    """A GeoTIFF of columns x rows cells that takes a few kB: all but one tile left out."""
    with rasterio.open(path, "w", driver="GTiff", width=columns, height=rows, count=1, dtype=dtype,
                       tiled=True, compress="deflate", SPARSE_OK=True) as dst:
        dst.write(np.zeros((16, 16), dtype), 1, window=((0, 16), (0, 16)))


def write_huge_sparse_tif(path):
    """A GeoTIFF of 2**30 cells that takes a few kB."""
    write_sparse_tif(path, 32768, 32768)


def write_rgb_png(path):
    Image.new("RGB", (8, 8), (10, 20, 30)).save(path)


def write_tif_with_nan(path):
    heights = dem_heights(8, 8)
    heights[2, 2] = np.nan
    write_geotiff(path, heights)


UTM_75 = Affine(75.0, 0.0, 431_025.0, 0.0, -75.0, 4_812_975.0)


def fractal_heights(rows, columns, seed=0, relief=600.0):
    """Float32 heights in metres of fractal terrain (a 1/f**2 spectrum) on a slope
    falling to the south: ridges, valleys and closed hollows, as DEMs have them."""
    rng = np.random.default_rng(seed)
    fy = np.fft.fftfreq(rows)[:, None]
    fx = np.fft.rfftfreq(columns)[None, :]
    frequency = np.hypot(fx, fy)
    frequency[0, 0] = np.inf
    spectrum = (rng.normal(size=frequency.shape) + 1j * rng.normal(size=frequency.shape)) / frequency**2
    noise = np.fft.irfft2(spectrum, s=(rows, columns))
    noise = (noise - noise.min()) / np.ptp(noise)
    slope = np.linspace(1.0, 0.0, rows)[:, None]
    return (200.0 + relief * (0.6 * noise + 0.4 * slope)).astype(np.float32)
