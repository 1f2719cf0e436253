from typing import Any, Dict

def _probe_nvidia_smi() -> Dict[str, Any]:
    """使用 nvidia-smi（若存在）探测驱动、CUDA 版本、设备列表等。

    Keys, each only when read: ``available`` (the plain run exited 0 and
    printed something), ``driver_version``, ``cuda_version_from_smi`` and
    ``devices``: dictionaries with ``name``, ``driver_version``,
    ``memory_total_mb``, ``compute_capability`` and ``uuid`` from the CSV
    device query or, when that query fails, ``name`` and ``uuid`` from
    ``nvidia-smi -L``.
    """
