"""pip install ./python: builds pantu against libpantucore.

Where the library comes from, first match wins:
  PANTU_INCLUDE_DIR / PANTU_LIBRARY_DIR   given explicitly;
  pkg-config pantucore                     an installed copy (cmake --install);
  ../include and ../build                 this source tree after a CMake build.
The extension records the library directory as its run-time path.
The package's release is the library's (see release()).
"""

import os
import re
import subprocess

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))


def pkg_config(option):
    try:
        out = subprocess.run(["pkg-config", option, "pantucore"], check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return out.stdout.split()


def locations():
    include, libdir = os.environ.get("PANTU_INCLUDE_DIR"), os.environ.get("PANTU_LIBRARY_DIR")
    if include and libdir:
        return include, libdir
    cflags, libs = pkg_config("--cflags-only-I"), pkg_config("--libs-only-L")
    if cflags is not None and libs is not None:
        include = next((f[2:] for f in cflags if f.startswith("-I")), "/usr/include")
        libdir = next((f[2:] for f in libs if f.startswith("-L")), "/usr/lib")
        return include, libdir
    return os.path.join(HERE, "..", "include"), os.environ.get("PANTU_BUILD_DIR", os.path.join(HERE, "..", "build"))


def release(library_dir):
    """The release of the library the extension links: the version in its
    file name (libpantucore.so.X.Y.Z, which CMake names after project()),
    else the project() line of ../CMakeLists.txt, else pkg-config's."""
    linked = os.path.basename(os.path.realpath(os.path.join(library_dir, "libpantucore.so")))
    found = re.fullmatch(r"libpantucore\.so\.(\d+\.\d+\.\d+)", linked)
    if found:
        return found.group(1)
    try:
        with open(os.path.join(HERE, "..", "CMakeLists.txt"), encoding="utf-8") as f:
            found = re.search(r"project\(\s*pantucore\s+VERSION\s+([0-9.]+)", f.read())
        if found:
            return found.group(1)
    except OSError:
        pass
    version = pkg_config("--modversion")
    if version:
        return version[0]
    raise SystemExit("pantu: the library's release is not known (no libpantucore.so.X.Y.Z in %s, "
                     "no ../CMakeLists.txt, no pkg-config pantucore)" % library_dir)


include_dir, library_dir = (os.path.abspath(p) for p in locations())
sources = sorted(os.path.join("src", f) for f in os.listdir(os.path.join(HERE, "src")) if f.endswith(".cpp"))

setup(
    name="pantu",
    version=release(library_dir),
    description="DB-API 2.0 driver, native API and gateway host over libpantucore",
    packages=["pantu"],
    ext_modules=[Extension(
        "pantu._pantu",
        sources=sources,
        include_dirs=[include_dir],
        library_dirs=[library_dir],
        runtime_library_dirs=[library_dir],
        libraries=["pantucore"],
        language="c++",
        extra_compile_args=["-std=c++20", "-fvisibility=hidden"],
    )],
    python_requires=">=3.9",
)
