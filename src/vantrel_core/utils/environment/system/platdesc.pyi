import locale as locale
import platform as platform

class PlatDesc:
    @staticmethod
    def get_platdesc() -> dict[str, str | None]: ...

def _main(argv: list[str]) -> int: ...
