"""Archives built in memory for the archive tests."""

import io
import tarfile


def tar_bytes(members, mode="w"):
    """members: TarInfo objects or (name, data) pairs for regular files."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as tf:
        for m in members:
            if isinstance(m, tarfile.TarInfo):
                tf.addfile(m)
            else:
                name, data = m
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tf.addfile(info, io.BytesIO(data))
    return buf.getvalue()
