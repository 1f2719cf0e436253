"""Salted SHA-512 fingerprint of the host's mainboard and CPU identity."""

import hashlib as hashlib
from typing import Any, Optional

from vantrel_core.system.gpu.inspector import GPUInfo as GPUInfo
from vantrel_core.system.inspector import SystemInfo as SystemInfo

def generate_hardware_fingerprint(isGPU: bool = False, salt: Optional[str] = None) -> dict[str, Any]:
    """生成硬件指纹（不包含TPM）"""

def _main(argv: list[str]) -> int: ...
