from typing import Any, Dict, List, Optional

def _probe_gpu_adapters_generic() -> List[Dict[str, Any]]:
    """通用方式列出系统 GPU 适配器的基础信息（名称/VRAM/驱动版本…）
    - Windows: 优先 PowerShell CIM，其次 wmic
    - Linux  : lspci（若有）
    - macOS  : system_profiler

    Windows entries hold ``name``, ``driver_version``, ``vram_bytes`` and
    ``pnp_device_id``.  ``vram_bytes`` is the controller's ``AdapterRAM``
    property, an unsigned 32-bit value: an adapter with 4 GiB or more reports
    at most 4294967295 (or a wrapped value), never its real size.  Linux
    entries hold the ``lspci`` line of a VGA compatible, 3D or display
    controller; macOS entries ``name``, ``vram``, ``vendor`` and ``metal``
    from the JSON report, or one ``name`` and ``vram`` from the text report.
    """

def _probe_rocm() -> Dict[str, Any]:
    """探测 ROCm/AMD:
    - rocminfo: 版本、设备列表（可能较长）
    - rocm-smi: 驱动版本、电源/频率等（若有）
    - hipcc --version: HIP/Clang 版本
    """

def _probe_opencl() -> Dict[str, Any]:
    """探测 OpenCL 平台/设备（若安装 clinfo）。

    ``available`` is false when ``clinfo`` is missing or reports no platform.
    ``platforms`` lists ``{"name", "devices"}`` from ``clinfo -l``; when that
    listing fails, ``raw`` holds the first 5000 characters of ``clinfo``.
    """

def _probe_metal_support() -> Optional[bool]:
    """Whether the macOS display report says Metal is supported; None when
    not on macOS, when ``system_profiler`` is missing or fails, or when the
    report names neither answer."""
