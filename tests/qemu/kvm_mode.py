"""The KVM mode of the harness: the ROM's processors run on the host's own
cores (-accel kvm), truly in parallel, with the host's memory ordering and
timing. What it needs and what it changes:

- /dev/kvm that this user can open; where it cannot be, every KVM scenario
  is reported as skipped with the reason (never as failed, never silently).
- qemu-system-x86_64 (KVM runs the 32-bit ROM there as well).
- A machine without SMM (smm=off): KVM on a host without SMM support ends at
  once with smm=on. The ROM is told so (opt/procinit/smm=absent) and reads
  the APs as the module parks them instead of in SMM.
- Virtual processors implement only some of the model-specific registers of
  the model they present: the ROM completes a faulting access and lists the
  register (opt/procinit/msr-faults=complete, "msr-completed" lines), and
  the checks leave out what such a processor cannot show."""
import fcntl
import os

QEMU_X86_64 = "qemu-system-x86_64"
KVM_DEVICE = "/dev/kvm"
KVM_GET_API_VERSION = 0xAE00
KVM_API_VERSION = 12

FW_CFG = {"opt/procinit/smm": ("string", "absent"),
          "opt/procinit/msr-faults": ("string", "complete")}


def unavailable_reason(device=None):
    """None when KVM can be used here, else why not (for the skip line).
    PROCINIT_KVM_DEVICE names another device node (to see the skip)."""
    device = device or os.environ.get("PROCINIT_KVM_DEVICE", KVM_DEVICE)
    if not os.path.exists(device):
        return f"{device} does not exist (no KVM on this host, or not passed into this container)"
    try:
        fd = os.open(device, os.O_RDWR | os.O_CLOEXEC)
    except OSError as e:
        return f"{device} cannot be opened: {e.strerror}"
    try:
        version = fcntl.ioctl(fd, KVM_GET_API_VERSION)
    except OSError as e:
        return f"{device} does not answer KVM_GET_API_VERSION: {e.strerror}"
    finally:
        os.close(fd)
    if version != KVM_API_VERSION:
        return f"{device} speaks KVM API version {version}, not {KVM_API_VERSION}"
    return None
