"""The module's multiprocessor state as the serial report shows it: its
control block and processor table (pool memory, whose bytes the ROM reports
in the memory-pool HOBs) and the processors' own registers (the "cpu" lines,
one from the BSP and one per AP read over an SMI).

The control block is found by its size: the only AllocatePool call of 0x34
bytes. Its CpuData word names the processor table, a pool buffer of
CpuCount entries of 24 bytes. The layouts are the module's (MP_SERVICES_CONTEXT,
CPU_DATA_ENTRY in module/mp/mp_context.h); they are fixed by the module's
own static_asserts, and restated here on purpose, as a reader of the bytes."""
import struct
from dataclasses import dataclass

MP_CONTEXT_SIZE = 0x34
CPU_DATA_ENTRY_SIZE = 24
BSP_PROCEDURE_MARKER = 0xFFFFFFFF
AP_STACK_SIZE = 0x1000
POOL_HOB = 0x0007

CONTEXT_FIELDS = ("CpuData", "ParkVector", "SlotMailbox", "ApStackBase", "StackHandout", "StartupProcedure",
                  "StartupArgument", "PendingCount", "BspIndex", "CpuCount", "BusyCount", "ParkedCount")


@dataclass
class CpuDataEntry:
    procedure: int
    argument: int
    stack_top: int
    apic_id: int
    bist: int
    parked: int


def pool_buffer(report, address, size):
    """The bytes of the pool buffer at address (size bytes), or None."""
    for hob_address, hob_type, data in report.hobs():
        if hob_type == POOL_HOB and hob_address + 8 == address and len(data) - 8 >= size:
            return data[8:8 + size]
    return None


def mp_context(report):
    """(fields as a dict, None) or (None, why it cannot be read)."""
    calls = [r for r in report.calls("AllocatePool") if r.num("size") == MP_CONTEXT_SIZE and r.num("status") == 0]
    if len(calls) != 1:
        return None, f"expected one AllocatePool of {MP_CONTEXT_SIZE:#x} bytes (the MP control block), got {len(calls)}"
    data = pool_buffer(report, calls[0].num("address"), MP_CONTEXT_SIZE)
    if data is None:
        return None, f"no pool HOB holds the MP control block at {calls[0]['address']}"
    values = struct.unpack_from("<12I", data)
    fields = dict(zip(CONTEXT_FIELDS, values))
    fields["NeedsX2Apic"], fields["X2ApicMode"] = data[0x30], data[0x31]
    return fields, None


def cpu_table(report, context):
    """[CpuDataEntry] in processor-number order, or (None, why)."""
    size = context["CpuCount"] * CPU_DATA_ENTRY_SIZE
    data = pool_buffer(report, context["CpuData"], size) if context["CpuData"] else None
    if data is None:
        return None, f"no pool buffer of {size:#x} bytes at CpuData {context['CpuData']:#x}"
    return [CpuDataEntry(*struct.unpack_from("<5IB", data, CPU_DATA_ENTRY_SIZE * i))
            for i in range(context["CpuCount"])], None


def processor_lines(report, source):
    """APIC ID -> the "cpu" line of that source (bsp, smi, smi-again)."""
    lines = {}
    for record in report.cpus():
        if record["source"] == source:
            lines.setdefault(record.num("apic"), []).append(record)
    return lines


def register(record, name):
    """A register of a "cpu" line: msr.0x1b, lapic.0xf0, cr0 ..."""
    return record.num(name)
