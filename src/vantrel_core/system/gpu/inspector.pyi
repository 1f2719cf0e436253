"""GPU report: one timed report of the GPU and accelerator facts of the host."""

from typing import Any, Dict

from vantrel_core.system.gpu.general import (
    _probe_gpu_adapters_generic as _probe_gpu_adapters_generic,
    _probe_metal_support as _probe_metal_support,
    _probe_opencl as _probe_opencl,
    _probe_rocm as _probe_rocm,
)
from vantrel_core.system.gpu.nvidia.cardpoll import _probe_nvidia_smi as _probe_nvidia_smi
from vantrel_core.system.gpu.nvidia.cudnn import _probe_cudnn as _probe_cudnn
from vantrel_core.system.gpu.nvidia.kitprobe import _probe_nvcc as _probe_nvcc

class GPUInfo:
    """GPU and accelerator facts of the host, probed once when the object is made.

    The report holds ten keys, in this order: ``timestamp`` (local time,
    "%Y-%m-%d %H:%M:%S"), ``duration_sec`` (seconds the probing took, measured
    with a monotonic clock, rounded to 3 places), ``adapters``, ``nvidia``,
    ``cuda_toolkit``, ``cudnn``, ``rocm``, ``opencl`` (None for an empty
    adapter list and for every record whose ``available`` is not true),
    ``apple_metal_supported`` (True, False or None) and ``env`` (the GPU
    toolkit variables that are set, or None).
    """

    _info: Dict[str, Any] | None
    def __init__(self) -> None: ...
    def __str__(self) -> str:
        """The report as JSON text; made anew first when ``_info`` is None."""
    def get_data(self) -> Dict[str, Any]:
        """A deep copy of the report, which the caller may change freely."""
    def _generate_gpu_info(self) -> Dict[str, Any]:
        """返回结构化 GPU/加速环境信息（dict）"""

def _main(argv: list[str]) -> int:
    """Self-test: print the GPU report of this host as indented JSON."""
