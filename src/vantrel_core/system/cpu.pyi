"""CPU facts of the host, read through py-cpuinfo."""

from typing import Any

def get_cpu() -> dict[str, Any]:
    """py-cpuinfo's ``get_cpu_info``."""

class CPUInfo:
    """CPU facts of the host, collected once when the object is made."""

    _info: dict[str, Any]
    def __init__(self) -> None: ...
    def get_data(self) -> dict[str, Any]: ...
    def _get_cpu_info(self) -> dict[str, Any]: ...
