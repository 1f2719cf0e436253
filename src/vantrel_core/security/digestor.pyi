from typing import Any, Optional

def md5(
    text: Any,  # 任意可转为字符串的输入内容
    length: int = 32,
    isHex: bool = True,
) -> tuple[bool, Optional[str]]: ...
