"""The NVIDIA management-tool probe ``cardpoll._probe_nvidia_smi`` against a
recording stand-in for the command runner."""

from __future__ import annotations

import pytest

from gpu_samples import NVIDIA_SMI, NVIDIA_SMI_CSV, NVIDIA_SMI_CSV_DEVICES, NVIDIA_SMI_L, NVIDIA_SMI_L_DEVICES, crlf
from vantrel_core.system.gpu.nvidia import cardpoll

PLAIN = ("nvidia-smi",)
QUERY = (
    "nvidia-smi",
    "--query-gpu=name,driver_version,memory.total,compute_cap,uuid",
    "--format=csv,noheader,nounits",
)
LIST = ("nvidia-smi", "-L")
FAIL = (9, "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.", "")
FOUND = {"nvidia-smi": "/usr/bin/nvidia-smi"}


def entry(name, driver, memory, cc, uuid):
    return {"name": name, "driver_version": driver, "memory_total_mb": memory, "compute_capability": cc, "uuid": uuid}


@pytest.mark.parametrize("answer", [None, "", False])
def test_no_tool_no_run(fake_host, answer):
    host = fake_host(cardpoll, tools={"nvidia-smi": answer})
    assert cardpoll._probe_nvidia_smi() == {"available": False}
    assert host.calls == [("which", "nvidia-smi")]


def test_full_record_and_call_shapes(fake_host):
    host = fake_host(cardpoll, FOUND, {PLAIN: (0, NVIDIA_SMI, ""), QUERY: (0, NVIDIA_SMI_CSV, "")})
    info = cardpoll._probe_nvidia_smi()
    assert info == {
        "available": True,
        "driver_version": "535.104.05",
        "cuda_version_from_smi": "12.2",
        "devices": NVIDIA_SMI_CSV_DEVICES,
    }
    assert list(info) == ["available", "driver_version", "cuda_version_from_smi", "devices"]
    assert [list(d) for d in info["devices"]] == [list(NVIDIA_SMI_CSV_DEVICES[0])] * 2
    # The tool runs by its bare name, as a list, with nothing else passed; the
    # list form does not run after a good query.
    assert host.calls == [
        ("which", "nvidia-smi"),
        ("run", list, list(PLAIN), {}),
        ("run", list, list(QUERY), {}),
    ]


@pytest.mark.parametrize(
    "plain, query, listing, expected, runs",
    [
        pytest.param(
            (0, "| NVIDIA-SMI 535.104.05   Driver Version: 535.104.05 |", ""),
            (0, NVIDIA_SMI_CSV, ""),
            None,
            {"available": True, "driver_version": "535.104.05", "devices": NVIDIA_SMI_CSV_DEVICES},
            [PLAIN, QUERY],
            id="driver-without-cuda",
        ),
        pytest.param(
            (0, "", ""),
            (0, NVIDIA_SMI_CSV, ""),
            None,
            {"available": False, "devices": NVIDIA_SMI_CSV_DEVICES},
            [PLAIN, QUERY],
            id="plain-empty-output",
        ),
        pytest.param(
            FAIL,
            (0, NVIDIA_SMI_CSV, ""),
            None,
            {"available": False, "devices": NVIDIA_SMI_CSV_DEVICES},
            [PLAIN, QUERY],
            id="plain-fails-query-answers",
        ),
        pytest.param(
            (0, NVIDIA_SMI, ""),
            (0, "[Insufficient Permissions]\nNVIDIA A10, 535.104.05\n\n", ""),
            (0, NVIDIA_SMI_L, ""),
            {"available": True, "driver_version": "535.104.05", "cuda_version_from_smi": "12.2"},
            [PLAIN, QUERY],
            id="short-lines-only-no-fallback",
        ),
        pytest.param(
            (0, NVIDIA_SMI, ""),
            (0, "NVIDIA A10, 535.104.05, 23028, 8.6, GPU-aa, extra, more\n", ""),
            None,
            {
                "available": True,
                "driver_version": "535.104.05",
                "cuda_version_from_smi": "12.2",
                "devices": [entry("NVIDIA A10", "535.104.05", 23028, "8.6", "GPU-aa")],
            },
            [PLAIN, QUERY],
            id="six-fields-first-five",
        ),
        pytest.param(
            FAIL,
            (0, crlf("  Tesla T4 ,535.54.03 ,   15360,7.5 ,  GPU-bb  \n"), ""),
            None,
            {"available": False, "devices": [entry("Tesla T4", "535.54.03", 15360, "7.5", "GPU-bb")]},
            [PLAIN, QUERY],
            id="spaces-and-crlf-stripped",
        ),
        pytest.param(
            FAIL,
            (0, "", ""),
            (0, NVIDIA_SMI_L, ""),
            {"available": False, "devices": NVIDIA_SMI_L_DEVICES},
            [PLAIN, QUERY, LIST],
            id="query-empty-list-fallback",
        ),
        pytest.param(
            (0, NVIDIA_SMI, ""),
            (2, "Field \"compute_cap\" is not a valid field to query.", ""),
            (0, "No devices were found\nGPU 0: Quadro P1000 (UUID: GPU-cc)\n", ""),
            {
                "available": True,
                "driver_version": "535.104.05",
                "cuda_version_from_smi": "12.2",
                "devices": [{"name": "Quadro P1000", "uuid": "GPU-cc"}],
            },
            [PLAIN, QUERY, LIST],
            id="query-fails-list-one-match",
        ),
        pytest.param(FAIL, FAIL, FAIL, {"available": False}, [PLAIN, QUERY, LIST], id="everything-fails"),
        pytest.param(
            FAIL,
            FAIL,
            (0, "GPU 0: Tesla K80\nlisting: GPU 1: X (UUID: GPU-dd)\n", ""),
            {"available": False},
            [PLAIN, QUERY, LIST],
            id="list-lines-must-match-from-start",
        ),
    ],
)
def test_run_sequence(fake_host, plain, query, listing, expected, runs):
    answers = {PLAIN: plain, QUERY: query}
    if listing is not None:
        answers[LIST] = listing
    host = fake_host(cardpoll, FOUND, answers)
    info = cardpoll._probe_nvidia_smi()
    assert info == expected
    assert list(info) == list(expected)
    assert host.runs == runs


def test_list_fallback_name_and_uuid_bounds(fake_host):
    # The name ends before the blank ahead of "(UUID:"; the UUID at the first ")".
    out = "GPU 0: NVIDIA RTX A6000 (rev 2)   (UUID: GPU-ee) (x)\n"
    fake_host(cardpoll, FOUND, {QUERY: FAIL, LIST: (0, out, "")})
    assert cardpoll._probe_nvidia_smi()["devices"] == [{"name": "NVIDIA RTX A6000 (rev 2)", "uuid": "GPU-ee"}]


def test_memory_goes_through_safe_int_unchanged(fake_host, monkeypatch):
    seen = []
    marker = object()

    def safe_int(value):
        seen.append(value)
        return marker

    monkeypatch.setattr(cardpoll, "_safe_int", safe_int)
    out = "NVIDIA A10, 535.104.05, [N/A], 8.6, GPU-aa\nshort, line\nNVIDIA T4, 535.104.05, 15360, 7.5, GPU-bb\n"
    fake_host(cardpoll, FOUND, {QUERY: (0, out, "")})
    devices = cardpoll._probe_nvidia_smi()["devices"]
    assert seen == ["[N/A]", "15360"]
    assert [d["memory_total_mb"] for d in devices] == [marker, marker]


def test_records_are_new_on_every_call(fake_host):
    fake_host(cardpoll, FOUND, {PLAIN: (0, NVIDIA_SMI, ""), QUERY: (0, NVIDIA_SMI_CSV, "")})
    first = cardpoll._probe_nvidia_smi()
    first["devices"].clear()
    assert cardpoll._probe_nvidia_smi()["devices"] == NVIDIA_SMI_CSV_DEVICES
