import copy as copy
import json as json
from typing import Any

from screeninfo import get_monitors as get_monitors

class MonitorInfo:
    _info: list[dict[str, Any]]
    def __init__(self) -> None: ...
    def get_data(self) -> list[dict[str, Any]]: ...
    def _get_displays_info(self) -> list[dict[str, Any]]: ...
