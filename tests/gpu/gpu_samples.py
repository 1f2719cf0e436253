"""Tool outputs recorded on real hosts (serial numbers and UUIDs shortened)."""

from __future__ import annotations

import json


def crlf(text: str, ending: str = "\r\n") -> str:
    """`text` with its line feeds replaced by `ending` (wmic writes "\\r\\r\\n")."""
    return text.replace("\n", ending)


NVIDIA_SMI = """\
Tue Mar 12 10:14:03 2024
+---------------------------------------------------------------------------------------+
| NVIDIA-SMI 535.104.05             Driver Version: 535.104.05   CUDA Version: 12.2     |
|-----------------------------------------+----------------------+----------------------+
| GPU  Name                 Persistence-M | Bus-Id        Disp.A | Volatile Uncorr. ECC |
| Fan  Temp   Perf          Pwr:Usage/Cap |         Memory-Usage | GPU-Util  Compute M. |
|                                         |                      |               MIG M. |
|=========================================+======================+======================|
|   0  NVIDIA GeForce RTX 3090        Off | 00000000:01:00.0  On |                  N/A |
| 30%   41C    P8              32W / 350W |    512MiB / 24576MiB |      2%      Default |
|                                         |                      |                  N/A |
+-----------------------------------------+----------------------+----------------------+
|   1  NVIDIA A100-SXM4-40GB          On  | 00000000:41:00.0 Off |                    0 |
| N/A   33C    P0              54W / 400W |      4MiB / 40960MiB |      0%      Default |
|                                         |                      |             Disabled |
+-----------------------------------------+----------------------+----------------------+
"""

# --query-gpu=name,driver_version,memory.total,compute_cap,uuid --format=csv,noheader,nounits
NVIDIA_SMI_CSV = """\
NVIDIA GeForce RTX 3090, 535.104.05, 24576, 8.6, GPU-5f3c8a2e-1b7d-4c39-9f0e-2a6b8d1c4e70
NVIDIA A100-SXM4-40GB, 535.104.05, 40960, 8.0, GPU-0d9e7b64-3a21-4f58-b6c2-71e4f9a03d15
"""

NVIDIA_SMI_CSV_DEVICES = [
    {
        "name": "NVIDIA GeForce RTX 3090",
        "driver_version": "535.104.05",
        "memory_total_mb": 24576,
        "compute_capability": "8.6",
        "uuid": "GPU-5f3c8a2e-1b7d-4c39-9f0e-2a6b8d1c4e70",
    },
    {
        "name": "NVIDIA A100-SXM4-40GB",
        "driver_version": "535.104.05",
        "memory_total_mb": 40960,
        "compute_capability": "8.0",
        "uuid": "GPU-0d9e7b64-3a21-4f58-b6c2-71e4f9a03d15",
    },
]

NVIDIA_SMI_L = """\
GPU 0: NVIDIA GeForce RTX 3090 (UUID: GPU-5f3c8a2e-1b7d-4c39-9f0e-2a6b8d1c4e70)
GPU 1: NVIDIA A100-SXM4-40GB (UUID: GPU-0d9e7b64-3a21-4f58-b6c2-71e4f9a03d15)
  MIG 1g.5gb      Device  0: (UUID: MIG-8b1f2c3d-0000-5e6f-a7b8-c9d0e1f2a3b4)
"""

NVIDIA_SMI_L_DEVICES = [
    {"name": "NVIDIA GeForce RTX 3090", "uuid": "GPU-5f3c8a2e-1b7d-4c39-9f0e-2a6b8d1c4e70"},
    {"name": "NVIDIA A100-SXM4-40GB", "uuid": "GPU-0d9e7b64-3a21-4f58-b6c2-71e4f9a03d15"},
]

NVCC_VERSION = """\
nvcc: NVIDIA (R) Cuda compiler driver
Copyright (c) 2005-2023 NVIDIA Corporation
Built on Tue_Aug_15_22:02:13_PDT_2023
Cuda compilation tools, release 12.2, V12.2.140
Build cuda_12.2.r12.2/compiler.33191640_0
"""

HIPCC_VERSION = """\
HIP version: 5.7.31921-d1770ee1b
AMD clang version 17.0.0 (https://github.com/RadeonOpenCompute/llvm-project roc-5.7.1 23382 f3e174a1d286158c06e4cc8276366b1d4bc0c914)
Target: x86_64-unknown-linux-gnu
Thread model: posix
InstalledDir: /opt/rocm-5.7.1/llvm/bin
"""

ROCMINFO = """\
ROCk module is loaded
=====================
HSA System Attributes
=====================
Runtime Version:         1.1
System Timestamp Freq.:  1000.000000MHz
Machine Model:           LARGE
System Endianness:       LITTLE

==========
HSA Agents
==========
*******
Agent 1
*******
  Name:                    AMD Ryzen 9 7950X 16-Core Processor
  Uuid:                    CPU-XX
  Marketing Name:          AMD Ryzen 9 7950X 16-Core Processor
  Vendor Name:             CPU
  Device Type:             CPU
*******
Agent 2
*******
  Name:                    gfx1100
  Uuid:                    GPU-6e2f1a0b3c4d5e6f
  Marketing Name:          Radeon RX 7900 XTX
  Vendor Name:             AMD
  Device Type:             GPU
      ISA 1
        Name:                    amdgcn-amd-amdhsa--gfx1100
*** Done ***
"""

ROCMINFO_DEVICES = [
    "AMD",
    "AMD Ryzen 9 7950X 16-Core Processor",
    "CPU",
    "Radeon RX 7900 XTX",
    "amdgcn-amd-amdhsa--gfx1100",
    "gfx1100",
]

ROCM_SMI = """\


========================================= ROCm System Management Interface =========================================
=================================================== Concise Info ===================================================
Device  [Model : Revision]    Temp    Power   Partitions      SCLK    MCLK     Fan  Perf  PwrCap  VRAM%  GPU%
        Name (20 chars)       (Edge)  (Avg)   (Mem, Compute)
====================================================================================================================
0       [0x5304 : 0xc8]       38.0°C  18.0W   N/A, N/A        22Mhz   96Mhz    0%   auto  327.0W    3%   0%
        Navi 31 [Radeon RX 7
====================================================================================================================
=============================================== End of ROCm SMI Log ================================================
"""

# rocm-smi with the driver line of --showdriverversion in its report
ROCM_SMI_DRIVER = """\
========================================= ROCm System Management Interface =========================================
=============================================== Version of System Component ========================================
Driver version: 6.2.4-1.el9
====================================================================================================================
=============================================== End of ROCm SMI Log ================================================
"""

CLINFO_LIST = """\
Platform #0: NVIDIA CUDA
 `-- Device #0: NVIDIA GeForce RTX 3090
Platform #1: Intel(R) OpenCL Graphics
 +-- Device #0: Intel(R) UHD Graphics 770
 `-- Device #1: Intel(R) Arc(TM) A380 Graphics
Platform #2: Portable Computing Language
 `-- Device #0: cpu-haswell-AMD Ryzen 9 7950X 16-Core Processor
"""

CLINFO_LIST_PLATFORMS = [
    {"name": "NVIDIA CUDA", "devices": ["NVIDIA GeForce RTX 3090"]},
    {"name": "Intel(R) OpenCL Graphics", "devices": ["Intel(R) UHD Graphics 770", "Intel(R) Arc(TM) A380 Graphics"]},
    {"name": "Portable Computing Language", "devices": ["cpu-haswell-AMD Ryzen 9 7950X 16-Core Processor"]},
]

CLINFO_FULL = """\
Number of platforms                               1
  Platform Name                                   NVIDIA CUDA
  Platform Vendor                                 NVIDIA Corporation
  Platform Version                                OpenCL 3.0 CUDA 12.2.140
  Platform Profile                                FULL_PROFILE
  Platform Extensions                             cl_khr_global_int32_base_atomics cl_khr_global_int32_extended_atomics
  Platform Host timer resolution                  0ns
  Platform Extensions function suffix             NV

  Platform Name                                   NVIDIA CUDA
Number of devices                                 1
  Device Name                                     NVIDIA GeForce RTX 3090
  Device Vendor                                   NVIDIA Corporation
"""

# clinfo on a host with the ICD loader but no driver
CLINFO_FULL_NONE = """\
Number of platforms                               0

ICD loader properties
  ICD loader Name                                 OpenCL ICD Loader
  ICD loader Vendor                               OCL Icd free software
  ICD loader Version                              2.3.1
  ICD loader Profile                              OpenCL 3.0
"""

LSPCI = """\
00:00.0 Host bridge: Intel Corporation 12th Gen Core Processor Host Bridge/DRAM Registers (rev 02)
00:02.0 VGA compatible controller: Intel Corporation AlderLake-S GT1 (rev 0c)
00:14.0 USB controller: Intel Corporation Alder Lake-S PCH USB 3.2 Gen 2x2 XHCI Controller (rev 11)
00:1f.3 Audio device: Intel Corporation Alder Lake-S HD Audio Controller (rev 11)
01:00.0 3D controller: NVIDIA Corporation GA102GL [A10] (rev a1)
02:00.0 Display controller: Advanced Micro Devices, Inc. [AMD/ATI] Cape Verde PRO [Radeon HD 7750/8740 / R7 250E]
02:00.1 Audio device: Advanced Micro Devices, Inc. [AMD/ATI] Cape Verde/Pitcairn HDMI Audio [Radeon HD 7700/7800 Series]
3d:00.0 System peripheral: Intel Corporation Ice Lake Memory Map/VT-d (rev 04)
5e:00.0 Audio device: NVIDIA Corporation DisplayPort Audio Controller (rev a1)
"""

# What "lspci | egrep -i 'vga|3d|display'" prints for LSPCI.
LSPCI_FILTERED = "".join(
    line + "\n" for line in LSPCI.splitlines() if any(w in line.lower() for w in ("vga", "3d", "display"))
)

LSPCI_ADAPTERS = [
    {"lspci": "00:02.0 VGA compatible controller: Intel Corporation AlderLake-S GT1 (rev 0c)"},
    {"lspci": "01:00.0 3D controller: NVIDIA Corporation GA102GL [A10] (rev a1)"},
    {"lspci": "02:00.0 Display controller: Advanced Micro Devices, Inc. [AMD/ATI] Cape Verde PRO [Radeon HD 7750/8740 / R7 250E]"},
]

# Get-CimInstance Win32_VideoController | Select-Object ... | Format-List
# (the second block is separated by a line that holds only spaces)
POWERSHELL_LIST = """\


Name          : NVIDIA GeForce RTX 3080
DriverVersion : 31.0.15.3699
AdapterRAM    : 4293918720
PNPDeviceID   : PCI\\VEN_10DE&DEV_2206&SUBSYS_38921462&REV_A1\\4&2B5D8F4&0&0008
    
Name          : Intel(R) UHD Graphics 770
DriverVersion : 31.0.101.4255
AdapterRAM    : 2147479552
PNPDeviceID   : PCI\\VEN_8086&DEV_4680&SUBSYS_7D251462&REV_0C\\3&11583659&0&10



"""

WINDOWS_ADAPTERS = [
    {
        "name": "NVIDIA GeForce RTX 3080",
        "driver_version": "31.0.15.3699",
        # AdapterRAM is 32 bits wide: a 10 GiB card shows just under 4 GiB.
        "vram_bytes": 4293918720,
        "pnp_device_id": "PCI\\VEN_10DE&DEV_2206&SUBSYS_38921462&REV_A1\\4&2B5D8F4&0&0008",
    },
    {
        "name": "Intel(R) UHD Graphics 770",
        "driver_version": "31.0.101.4255",
        "vram_bytes": 2147479552,
        "pnp_device_id": "PCI\\VEN_8086&DEV_4680&SUBSYS_7D251462&REV_0C\\3&11583659&0&10",
    },
]

# wmic path win32_VideoController get ... /format:list, as captured ("\r\r\n")
WMIC_LIST = crlf(
    """\


AdapterRAM=4293918720
DriverVersion=31.0.15.3699
Name=NVIDIA GeForce RTX 3080
PNPDeviceID=PCI\\VEN_10DE&DEV_2206&SUBSYS_38921462&REV_A1\\4&2B5D8F4&0&0008


AdapterRAM=2147479552
DriverVersion=31.0.101.4255
Name=Intel(R) UHD Graphics 770
PNPDeviceID=PCI\\VEN_8086&DEV_4680&SUBSYS_7D251462&REV_0C\\3&11583659&0&10




""",
    "\r\r\n",
)

SYSTEM_PROFILER_JSON = json.dumps(
    {
        "SPDisplaysDataType": [
            {
                "_name": "Intel UHD Graphics 630",
                "sppci_model": "Intel UHD Graphics 630",
                "spdisplays_vram": "1536 MB",
                "spdisplays_vendor": "Intel",
                "spdisplays_metal": "spdisplays_metal2",
                "sppci_bus": "spdisplays_builtin",
            },
            {
                "_name": "AMD Radeon Pro 5500M",
                "sppci_model": "AMD Radeon Pro 5500M",
                "spdisplays_vram": "8 GB",
                "spdisplays_vendor": "sppci_vendor_amd",
                "spdisplays_metal": "spdisplays_metal2",
                "spdisplays_ndrvs": [{"_name": "Color LCD"}],
            },
            {
                # Apple silicon reports carry no VRAM or Metal key.
                "_name": "Apple M2 Pro",
                "sppci_model": "Apple M2 Pro",
                "sppci_cores": "19",
                "spdisplays_vendor": "sppci_vendor_Apple",
                "spdisplays_mtlgpufamilysupport": "spdisplays_metal3",
            },
        ]
    },
    indent=2,
)

SYSTEM_PROFILER_JSON_ADAPTERS = [
    {"name": "Intel UHD Graphics 630", "vram": "1536 MB", "vendor": "Intel", "metal": "spdisplays_metal2"},
    {"name": "AMD Radeon Pro 5500M", "vram": "8 GB", "vendor": "sppci_vendor_amd", "metal": "spdisplays_metal2"},
    {"name": "Apple M2 Pro", "vram": None, "vendor": "sppci_vendor_Apple", "metal": None},
]

# system_profiler SPDisplaysDataType on an Intel MacBook Pro (macOS 13)
SYSTEM_PROFILER_TEXT = """\
Graphics/Displays:

    Intel UHD Graphics 630:

      Chipset Model: Intel UHD Graphics 630
      Type: GPU
      Bus: Built-In
      VRAM (Dynamic, Max): 1536 MB
      Vendor: Intel
      Device ID: 0x3e9b
      Revision ID: 0x0002
      Automatic Graphics Switching: Supported
      gMux Version: 5.0.0
      Metal Family: Supported, Metal GPUFamily macOS 2

    AMD Radeon Pro 5500M:

      Chipset Model: AMD Radeon Pro 5500M
      Type: GPU
      Bus: PCIe
      PCIe Lane Width: x16
      VRAM (Total): 8 GB
      Vendor: AMD (0x1002)
      Device ID: 0x7340
      Revision ID: 0x0040
      ROM Revision: 113-D3220E-190
      VBIOS Version: 113-D32206U1-019
      Option ROM Version: 113-D32206U1-019
      EFI Driver Version: 01.A1.190
      Automatic Graphics Switching: Supported
      gMux Version: 5.0.0
      Metal Family: Supported, Metal GPUFamily macOS 2
      Displays:
        Color LCD:
          Display Type: Built-In Retina LCD
          Resolution: 3072 x 1920 Retina
"""

# Apple silicon (macOS 14): no VRAM line, "Metal Support: Metal 3"
SYSTEM_PROFILER_TEXT_APPLE = """\
Graphics/Displays:

    Apple M2 Pro:

      Chipset Model: Apple M2 Pro
      Type: GPU
      Bus: Built-In
      Total Number of Cores: 19
      Vendor: Apple (0x106b)
      Metal Support: Metal 3
      Displays:
        Color LCD:
          Display Type: Built-in Liquid Retina XDR Display
          Resolution: 3456 x 2234 Retina
          Main Display: Yes
"""

# macOS 10.14 wording
SYSTEM_PROFILER_TEXT_MOJAVE = """\
Graphics/Displays:

    Intel Iris Plus Graphics 640:

      Chipset Model: Intel Iris Plus Graphics 640
      Type: GPU
      Bus: Built-In
      VRAM (Dynamic, Max): 1536 MB
      Vendor: Intel
      Metal: Supported, feature set macOS GPUFamily1 v4
"""
