"""cuDNN probe: the version header and the library file of cuDNN, read from the file system."""

from typing import Any, Dict

# Variables naming toolkit folders that may hold cuDNN, the most specific first.
_CUDNN_VARIABLES: tuple[str, ...]
# Usual system folders of the headers and of the library (not used on Windows).
_SYSTEM_INCLUDE_DIRS: tuple[str, ...]
_SYSTEM_LIBRARY_DIRS: tuple[str, ...]

def _probe_cudnn() -> Dict[str, Any]:
    """Probe cuDNN through its files: the version from cudnn_version.h (or
    cudnn.h) and the library file, without loading the library.

    Keys, each only when read: ``available`` (a version header or the library
    file was found), ``version`` ("major.minor.patch" from the header's
    CUDNN_MAJOR, CUDNN_MINOR and CUDNN_PATCHLEVEL), ``header_path`` and
    ``library_path``.  Never raises: a host without cuDNN gives
    {"available": False}.
    """
