"""The module's hand-off structures as the harness reads them: CPU_INFO_HOB
(a GUID-extension HOB with one 31-byte record per processor), the CPU HOB
(type 6), and the feature words every processor gathers; and what each of
them must hold, worked out from the registers the ROM reports of QEMU's
processors.

CPU_INFO_HOB, packed, offsets from the start of the HOB: header (8), GUID
(16), CpuCount (u8 at 0x18), BspIndex (u8 at 0x19), 1 (u8 at 0x1A), the SMRAM
fields (0x1B-0x2A), 0x40 (u16 at 0x2B), the common feature words (32 bytes
at 0x2D), the records from 0x4D. A record: Present, 0, Signature (u32),
FeatureFlags (leaf 1 EDX, then ECX), Stepping (u32), Bist (u32), ApicId
(u16), ApicVersion, PStateControl, MaxNonTurboRatio, MinRatio, 0, 0,
RatioStep."""
import struct
import uuid

CPU_INFO_HOB_GUID = uuid.UUID("2E547CB5-40F8-4F3E-8AF4-1952AAD55A0C").bytes_le
GUID_EXTENSION_HOB, CPU_HOB = 0x4, 0x6
HEADER_LENGTH = 0x4D
RECORD_LENGTH = 31
RECORDS = 0x4D
COMMON_WORDS = 0x2D
SMRAM_FIELDS = slice(0x1B, 0x2B)
RECORD_FORMAT = "<BBIQIIHBBBBBBB"
assert struct.calcsize(RECORD_FORMAT) == RECORD_LENGTH

# Feature-word bits the per-thread set-up tests (word, bit).
VMX, SMX = (0, 5), (0, 6)
EXECUTE_DISABLE = (5, 20)
PSTATE_CONTROL_ECX = 1 << 7
DIRECT_CACHE_ACCESS_ECX = 1 << 18
TURBO_LEAF6 = 1 << 1
RATIOS_IN_SINGLE_STEPS = 16


def module_length(count):
    """The length the module asks CreateHob for: (n - 1) x 31 + 0x6C."""
    return ((count - 1) * RECORD_LENGTH + 0x6C) & 0xFFFF


def find(report):
    """(address, bytes) of every CPU_INFO_HOB in the report's HOB list."""
    return [(a, d) for a, t, d in report.hobs() if t == GUID_EXTENSION_HOB and d[8:24] == CPU_INFO_HOB_GUID]


def records(data, count):
    return [struct.unpack_from(RECORD_FORMAT, data, RECORDS + RECORD_LENGTH * i) for i in range(count)]


def feature_words(line):
    """The eight words GatherFeatureWords writes on the processor of this
    register line: leaf 1 ECX and EDX, leaf 0x80000001 (when the highest
    basic leaf is above 3, else zeros), SMRR and direct cache access, 0."""
    ecx, edx = line.num("cpuid1.ecx"), line.num("cpuid1.edx")
    extended = [0, 0, 0, 0]
    if line.num("cpuid0.eax") > 3:
        extended = [line.num(f"cpuid80000001.{r}") for r in ("eax", "ebx", "ecx", "edx")]
    smrr = (line.num("msr.0xfe") >> 11) & 1
    dca = line.num("msr.0x1f9") & 1 if ecx & DIRECT_CACHE_ACCESS_ECX else 0
    return [ecx, edx] + extended + [smrr | dca << 1, 0]


def common_words(lines):
    common = [0xFFFFFFFF] * 8
    for line in lines:
        common = [c & w for c, w in zip(common, feature_words(line))]
    return common


def has(words, feature):
    word, bit = feature
    return bool(words[word] >> bit & 1)


def least_featured(lines):
    """The number (place in the list) of the processor with the fewest bits
    set in words 0 to 5, the lowest winning a tie."""
    counts = [sum(bin(w).count("1") for w in feature_words(line)[:6]) for line in lines]
    return counts.index(min(counts))


def expected_record(line, bist, flex_ratio=0):
    """The record FillCpuInfoRecord writes on this processor, then Bist as
    the self-test results leave it."""
    eax, ecx, edx = line.num("cpuid1.eax"), line.num("cpuid1.ecx"), line.num("cpuid1.edx")
    platform_info = line.num("msr.0xce")
    max_ratio = flex_ratio or (platform_info >> 8) & 0xFF
    min_ratio = (platform_info >> 40) & 0xFF
    ratios = (max_ratio - min_ratio + 1 + (1 if line.num("cpuid6.eax") & TURBO_LEAF6 else 0)) & 0xFFFFFFFF
    return (1, 0, eax, ecx << 32 | edx, eax & 0xF, bist, line.num("apic"), line.num("lapic.0x30") & 0xFF,
            1 if ecx & PSTATE_CONTROL_ECX else 0, max_ratio, min_ratio, 0, 0,
            2 if ratios > RATIOS_IN_SINGLE_STEPS else 1)


RECORD_FIELDS = ("Present", "byte 0x01", "Signature", "FeatureFlags", "Stepping", "Bist", "ApicId", "ApicVersion",
                 "PStateControl", "MaxNonTurboRatio", "MinRatio", "byte 0x1C", "byte 0x1D", "RatioStep")
