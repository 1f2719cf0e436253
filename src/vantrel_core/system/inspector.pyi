"""The host's system data: the mainboard and CPU records in one dictionary."""

from typing import Any, Dict

from vantrel_core.system.cpu import CPUInfo as CPUInfo
from vantrel_core.system.mainboard import MainboardInfo as MainboardInfo

class SystemInfo:
    """The host's system data, collected anew on every get_data call."""

    def get_data(self) -> Dict[str, Any]: ...
