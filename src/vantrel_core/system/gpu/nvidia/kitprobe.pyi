from typing import Any, Dict

def _probe_nvcc() -> Dict[str, Any]:
    """探测 CUDA Toolkit (nvcc) 版本及路径

    Keys, each only when read: ``available`` (``nvcc --version`` exited 0),
    ``nvcc_path`` (the path the compiler was found at and run by),
    ``cuda_toolkit_version`` (major.minor release) and ``cuda_toolkit_build``
    (the full build number).
    """
