from dataclasses import asdict as asdict, dataclass as dataclass
from types import TracebackType
from typing import Any, ClassVar, Optional, Self, Union

from ddgs import DDGS as DDGS

@dataclass
class SearchResult:
    title: str
    href: str
    body: str
    @classmethod
    def from_raw(cls, d: dict[str, Any]) -> Self: ...

class DuckError(RuntimeError):
    message: str
    query: Optional[str]
    backend: Optional[str]
    params: dict[str, Any]
    cause: Optional[Exception]
    def __init__(
        self,
        message: str,
        *,
        query: Optional[str] = None,
        backend: Optional[str] = None,
        params: Optional[dict[str, Any]] = None,
        cause: Optional[Exception] = None,
    ) -> None: ...

class Worker:
    _SAFESEARCH: ClassVar[set[str]]
    _ddgs: DDGS
    def __init__(self, *, proxy: Optional[str] = None, timeout: int = 10, verify: bool = True) -> None: ...
    def search(
        self,
        query: str,
        *,
        max_results: int = 20,
        region: str = "wt-wt",
        safesearch: str = "moderate",
        timelimit: Optional[str] = None,
        as_dict: bool = True,
    ) -> Union[list[dict[str, str]], list[SearchResult]]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...
