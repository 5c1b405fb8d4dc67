"""The MTRR plan the module writes on every processor, worked out here from
its rules (docs/mtrr-plan.md, module/mtrr/) for a top of memory, the BSP's
variable pair count (MSR 0xFE bits 7:0) and its physical-address width. The
table is built by position as the module builds it and read up to its
terminator: {MSR: value} of every MTRR the plan writes."""

U64 = (1 << 64) - 1
MAX_PAIRS = 20                 # the variable pairs the table holds
FIXED_ENTRIES = 11
WRITE_BACK, UNCACHEABLE = 6, 0
MASK_VALID = 0x800
FLASH_BASE, FLASH_SIZE = 0xFF800000, 0x800000
FOUR_GB = 1 << 32
FIXED_PLAN = [(0x250, 0x0606060606060606), (0x258, 0x0606060606060606), (0x259, 0)] + \
    [(0x268 + i, 0) for i in range(8)]
FIXED_MTRRS = [msr for msr, _ in FIXED_PLAN]
DEFAULT_TYPE_MSR = 0x2FF
DEFAULT_TYPE_ON = 0xC00        # MTRRs and fixed ranges enabled, default uncacheable


def highest_power_of_two(x):
    return 0 if x == 0 else 1 << (x.bit_length() - 1)


def round_up_to_power_of_two(top):
    return top if top == highest_power_of_two(top) else highest_power_of_two((top << 1) & U64)


def address_mask(address_bits):
    width = address_bits & 0xFF
    return U64 if width >= 64 else (1 << width) - 1


def mask_value(size, mask):
    return ((~(size - 1) & U64) + MASK_VALID) & U64 & mask


def planned_pairs(mtrr_capability):
    return min(mtrr_capability & 0xFF, MAX_PAIRS)


def plan(top, mtrr_capability, address_bits, highest_mask_before=0):
    """{MSR: value} in the order the table writes them. highest_mask_before is
    what the BSP's highest planned mask MSR held before the module ran."""
    pairs = planned_pairs(mtrr_capability)
    mask = address_mask(address_bits)
    limit = 0x200 + 2 * pairs
    table = [(0, 0)] * (FIXED_ENTRIES + 2 * MAX_PAIRS + 1)

    def set_variable(msr, value):
        table[FIXED_ENTRIES + msr - 0x200] = (msr, value)

    def variable_value(msr):
        return table[FIXED_ENTRIES + msr - 0x200][1]

    for msr in range(0x200, limit):
        set_variable(msr, 0)
    initial = FIXED_PLAN + [(0x200 + j, 0) for j in range(16)]
    for i, entry in enumerate(initial[:FIXED_ENTRIES + 2 * pairs]):
        table[i] = entry

    def stacked():
        base, remaining, msr = 0, top, 0x200
        while msr < limit and remaining:
            size = highest_power_of_two(remaining)
            set_variable(msr, base + WRITE_BACK)
            set_variable(msr + 1, mask_value(size, mask))
            base, remaining, msr = base + size, remaining - size, msr + 2
        if remaining == 0:
            return True
        for msr in range(0x200, limit):
            set_variable(msr, 0)
        return False

    def cover_and_carve():
        if top == 0:
            return
        rounded = round_up_to_power_of_two(top)
        set_variable(0x200, WRITE_BACK)
        set_variable(0x201, mask_value(rounded, mask))
        current, msr = rounded, 0x202
        while current != top and msr < limit:
            size = highest_power_of_two(current - top)
            current -= size
            set_variable(msr, current + UNCACHEABLE)
            set_variable(msr + 1, mask_value(size, mask))
            msr += 2

    if top == 0 or round_up_to_power_of_two(top) < FOUR_GB:
        cover_and_carve()
    elif not (top == 0 or stacked()):
        cover_and_carve()
    if pairs and variable_value(limit - 1) == 0 and highest_mask_before == 0:
        set_variable(limit - 2, FLASH_BASE + WRITE_BACK)
        set_variable(limit - 1, mask_value(FLASH_SIZE, mask))
    table[FIXED_ENTRIES + 2 * pairs] = (0, 0)
    written = {}
    for msr, value in table:
        if msr == 0:
            break
        written[msr] = value
    return written
