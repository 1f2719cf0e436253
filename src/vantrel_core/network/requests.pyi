import logging
from enum import Enum
from typing import Any, Dict, Optional, Union

logger: logging.Logger

class HTTPMethod(str, Enum):
    GET = "GET"
    POST = "POST"
    PUT = "PUT"
    DELETE = "DELETE"
    PATCH = "PATCH"
    HEAD = "HEAD"
    OPTIONS = "OPTIONS"

def is_url(s: str) -> bool: ...
def fetch_url(
    url: str,
    method: HTTPMethod = ...,
    headers: Optional[Dict[str, str]] = None,
    params: Optional[Dict[str, Any]] = None,
    data: Optional[Union[Dict[str, Any], str]] = None,
    json_data: Optional[Dict[str, Any]] = None,
    timeout: int = 10,
    max_retries: int = 3,
    backoff_factor: float = 0.5,
    verify_ssl: bool = True,
    proxies: Optional[Dict[str, str]] = None,
) -> Dict[str, Any]: ...
async def async_fetch_url(
    url: str,
    method: HTTPMethod = ...,
    headers: Optional[Dict[str, str]] = None,
    params: Optional[Dict[str, Any]] = None,
    data: Optional[Union[Dict[str, Any], str]] = None,
    json_data: Optional[Dict[str, Any]] = None,
    timeout: int = 10,
    max_retries: int = 3,
    backoff_factor: float = 0.5,
    verify_ssl: bool = True,
    proxy: Optional[str] = None,
) -> Dict[str, Any]: ...
async def main() -> None: ...
