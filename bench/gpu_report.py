"""Benchmark: the GPU report ``GPUInfo()`` against the same report in plain Python.

    python bench/gpu_report.py [--reports 20] [--rounds 5]

Both contenders probe this machine with the tools it has, one after another,
and build the same ten-key report:

* ours   - ``GPUInfo()`` (the native probes through ``_run_cmd``);
* python - the seven probes and the cuDNN file lookup written in plain Python
           over ``shutil.which`` and ``subprocess.run`` with the runner's
           options (new session, stdin closed, output captured, a 30 s limit,
           text decoded with replacement).

Each round builds ``--reports`` reports with every contender in turn; the
figures are the best round.  Most of a report's time is the tools' own (a
missing tool costs a failed lookup, ``nvcc --version`` a few milliseconds), so
the ratio shows what the report adds around them.  Target: ours no slower
than plain Python (ratio >= 1).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import time

from vantrel_core.system.gpu.inspector import GPUInfo

# ---- the plain-Python report ----------------------------------------------------------------


def run(cmd, timeout=30, shell=False):
    try:
        p = subprocess.run(cmd, shell=shell, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                           start_new_session=True, text=True, errors="replace")
    except FileNotFoundError:
        return 127, "", ""
    except subprocess.TimeoutExpired:
        return 124, "", ""
    except OSError as e:
        return 126, "", str(e)
    return p.returncode, p.stdout, p.stderr


def ok(rc, out):
    return rc == 0 and bool(out)


def safe_int(value):
    try:
        return int(str(value).strip())
    except (TypeError, ValueError):
        return None


def kv(block):
    d = {}
    for line in block.splitlines():
        sep = min((i for i in (line.find(":"), line.find("=")) if i > 0), default=-1)
        if sep > 0:
            d[line[:sep].strip()] = line[sep + 1:].strip()
    return d


def probe_nvidia_smi():
    info = {"available": False}
    if not shutil.which("nvidia-smi"):
        return info
    rc, out, _ = run(["nvidia-smi"])
    if ok(rc, out):
        info["available"] = True
        if m := re.search(r"Driver Version:\s*([\d.]+)", out):
            info["driver_version"] = m.group(1)
        if m := re.search(r"CUDA Version:\s*([\d.]+)", out):
            info["cuda_version_from_smi"] = m.group(1)
    devices = []
    rc, out, _ = run(["nvidia-smi", "--query-gpu=name,driver_version,memory.total,compute_cap,uuid",
                      "--format=csv,noheader,nounits"])
    if ok(rc, out):
        for line in out.splitlines():
            parts = [p.strip() for p in line.split(",")]
            if len(parts) >= 5:
                devices.append({"name": parts[0], "driver_version": parts[1], "memory_total_mb": safe_int(parts[2]),
                                "compute_capability": parts[3], "uuid": parts[4]})
    else:
        rc, out, _ = run(["nvidia-smi", "-L"])
        if ok(rc, out):
            for line in out.splitlines():
                if m := re.match(r"GPU\s+\d+:\s+(.+?)\s+\(UUID:\s*([^)]+)\)", line):
                    devices.append({"name": m.group(1), "uuid": m.group(2)})
    if devices:
        info["devices"] = devices
    return info


def probe_nvcc():
    info = {"available": False}
    nvcc = shutil.which("nvcc")
    if not nvcc:
        return info
    rc, out, _ = run([nvcc, "--version"])
    info["available"] = rc == 0
    info["nvcc_path"] = nvcc
    if ok(rc, out):
        if m := re.search(r"release\s+(\d+\.\d+)", out, re.I):
            info["cuda_toolkit_version"] = m.group(1)
        if m := re.search(r"\bV(\d+\.\d+\.\d+)\b", out):
            info["cuda_toolkit_build"] = m.group(1)
    return info


def probe_cudnn():
    system = platform.system()
    roots = [v for v in (os.environ.get(n) for n in ("CUDNN_PATH", "CUDNN_ROOT", "CUDA_PATH", "CUDA_HOME",
                                                       "CUDA_ROOT")) if v]
    windows = system == "Windows"
    include = [os.path.join(r, "include") for r in roots]
    if not windows:
        include += ["/usr/include", "/usr/local/include", "/usr/local/cuda/include", "/opt/cuda/include"]
    info = {"available": False}
    for folder in include:
        for name in ("cudnn_version.h", "cudnn.h"):
            path = os.path.join(folder, name)
            try:
                if not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    text = f.read(4 << 20).decode("latin-1")
            except OSError:
                continue
            parts = []
            for macro in ("CUDNN_MAJOR", "CUDNN_MINOR", "CUDNN_PATCHLEVEL"):
                m = re.search(rf"^[ \t]*#[ \t]*define[ \t]+{macro}[ \t]+(\d+)(?=[ \t\r/]|$)", text, re.M)
                if not m:
                    break
                parts.append(m.group(1))
            if parts:
                info.update(available=True, version=".".join(parts), header_path=path)
                break
        if "version" in info:
            break
    loader = {"Windows": "PATH", "Darwin": "DYLD_LIBRARY_PATH"}.get(system, "LD_LIBRARY_PATH")
    folders = [d for d in os.environ.get(loader, "").split(os.pathsep) if d and os.path.isabs(d)]
    folders += [os.path.join(r, sub) for r in roots for sub in ("lib64", "lib", "bin")]
    if not windows:
        folders += ["/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib",
                    "/usr/local/lib", "/usr/local/cuda/lib64", "/opt/cuda/lib64"]
    pattern = {"Windows": re.compile(r"cudnn64_.*\.dll", re.I), "Darwin": re.compile(r"libcudnn\..*\.dylib|libcudnn\.dylib")
               }.get(system, re.compile(r"libcudnn\.so(\..*)?"))
    for folder in folders:
        try:
            names = sorted(e.name for e in os.scandir(folder) if pattern.fullmatch(e.name) and e.is_file())
        except OSError:
            continue
        if names:
            info.update(available=True, library_path=os.path.join(folder, names[0]))
            break
    return info


def probe_rocm():
    info, hit = {"available": False}, False
    rc, out, _ = run(["hipcc", "--version"])
    if ok(rc, out):
        hit = True
        if m := re.search(r"HIP version:\s*([\d.]+)", out):
            info["hip_version"] = m.group(1)
        info["hipcc_raw"] = out
    rc, out, _ = run(["rocminfo"])
    if ok(rc, out):
        hit = True
        if m := re.search(r"ROCm\s*Version\s*:\s*([\d.]+)", out, re.I):
            info["rocm_version_guess"] = m.group(1)
        if devs := re.findall(r"Name\s*:\s*(.+)", out):
            info["devices_guess"] = sorted({d.strip() for d in devs})
    rc, out, _ = run(["rocm-smi"])
    if ok(rc, out):
        hit = True
        if m := re.search(r"Driver version:\s*([\d.\-]+)", out, re.I):
            info["driver_version_guess"] = m.group(1)
        info["rocm_smi_raw"] = out
    info["available"] = hit
    return info


def probe_opencl():
    info = {"available": False}
    if not shutil.which("clinfo"):
        return info
    rc, out, _ = run(["clinfo", "-l"])
    if ok(rc, out):
        info["available"] = True
        platforms, current = [], None
        for line in out.splitlines():
            if line.startswith("Platform #"):
                if current:
                    platforms.append(current)
                current = {"name": line.split(":", 1)[-1].strip(), "devices": []}
            elif line.strip().startswith("+-- Device #") and current is not None:
                current["devices"].append(line.split(":", 1)[-1].strip())
        if current:
            platforms.append(current)
        info["platforms"] = platforms
        return info
    rc, out, _ = run(["clinfo"])
    if ok(rc, out):
        info["available"] = True
        info["raw"] = out[:5000]
    return info


def probe_adapters():
    adapters, system = [], platform.system()
    if system == "Windows":
        ps = shutil.which("powershell") or shutil.which("pwsh")
        if ps:
            rc, out, _ = run([ps, "-NoProfile", "-Command", "Get-CimInstance Win32_VideoController | Select-Object "
                              "Name,DriverVersion,AdapterRAM,PNPDeviceID | Format-List"])
            if ok(rc, out):
                for block in re.split(r"\n\s*\n", out.strip()):
                    if d := kv(block):
                        adapters.append({"name": d.get("Name"), "driver_version": d.get("DriverVersion"),
                                         "vram_bytes": safe_int(d.get("AdapterRAM")),
                                         "pnp_device_id": d.get("PNPDeviceID")})
    elif system == "Linux":
        if shutil.which("lspci"):
            rc, out, _ = run("lspci | egrep -i 'vga|3d|display'", shell=True)
            if ok(rc, out):
                adapters = [{"lspci": line} for line in out.splitlines()]
    elif system == "Darwin" and shutil.which("system_profiler"):
        rc, out, _ = run(["system_profiler", "SPDisplaysDataType", "-json"], timeout=8)
        if ok(rc, out):
            try:
                for g in json.loads(out).get("SPDisplaysDataType", []):
                    adapters.append({"name": g.get("sppci_model"), "vram": g.get("spdisplays_vram"),
                                     "vendor": g.get("spdisplays_vendor"), "metal": g.get("spdisplays_metal")})
            except Exception:
                pass
    return adapters


def probe_metal():
    if platform.system() != "Darwin" or not shutil.which("system_profiler"):
        return None
    rc, out, _ = run(["system_profiler", "SPDisplaysDataType"])
    if not ok(rc, out):
        return None
    if re.search(r"Metal:\s*Supported", out, re.I):
        return True
    return False if re.search(r"Metal:\s*Unsupported", out, re.I) else None


TOOLKIT = ("CUDA_PATH", "CUDA_HOME", "CUDA_ROOT", "CUDNN_PATH", "CUDNN_ROOT", "ROCM_PATH", "ROCM_HOME", "HIP_PATH",
           "HIP_HOME")


def python_report():
    t0 = time.perf_counter()
    nv, cuda, dnn, rocm, ocl = probe_nvidia_smi(), probe_nvcc(), probe_cudnn(), probe_rocm(), probe_opencl()
    adapters, metal = probe_adapters(), probe_metal()
    report = {"timestamp": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime())}
    report["duration_sec"] = round(time.perf_counter() - t0, 3)
    report["adapters"] = adapters or None
    for key, rec in (("nvidia", nv), ("cuda_toolkit", cuda), ("cudnn", dnn), ("rocm", rocm), ("opencl", ocl)):
        report[key] = rec if rec.get("available") else None
    report["apple_metal_supported"] = metal
    report["env"] = {k: v for k in TOOLKIT if (v := os.environ.get(k))} or None
    return report


# ---- measuring ---------------------------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reports", type=int, default=20, help="reports per contender and round")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args(argv)

    contenders = {"ours": lambda: GPUInfo().get_data(), "python": python_report}
    reports = {name: fn() for name, fn in contenders.items()}  # warm up, and compare
    strip = lambda r: {k: v for k, v in r.items() if k not in ("timestamp", "duration_sec")}  # noqa: E731
    if strip(reports["ours"]) != strip(reports["python"]):
        print("warning: the two reports differ on this machine", file=sys.stderr)
        for key in reports["ours"]:
            if key not in ("timestamp", "duration_sec") and reports["ours"][key] != reports["python"][key]:
                print(f"  {key}: ours {reports['ours'][key]!r} / python {reports['python'][key]!r}", file=sys.stderr)

    best = {name: (float("inf"), float("inf")) for name in contenders}
    for _ in range(args.rounds):
        for name, fn in contenders.items():
            wall0, cpu0 = time.perf_counter(), time.process_time()
            for _ in range(args.reports):
                fn()
            wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
            best[name] = (min(best[name][0], wall), min(best[name][1], cpu))

    found = [k for k, v in reports["ours"].items() if v is not None and k not in ("timestamp", "duration_sec")]
    print(f"{args.reports} reports per round, best of {args.rounds} rounds; found here: {', '.join(found) or 'nothing'}")
    print(f"{'contender':<10} {'ms/report':>10} {'cpu ms':>9}")
    for name, (wall, cpu) in best.items():
        print(f"{name:<10} {wall / args.reports * 1e3:>10.2f} {cpu / args.reports * 1e3:>9.2f}")
    ratio = best["python"][0] / best["ours"][0]
    print(f"ours / plain-Python speed: {ratio:.2f}x (target >= 1)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
