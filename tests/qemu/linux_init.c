/* The initrd's only program for the Linux scenarios (linux_boot.py): it
   writes the kernel's own account of the MTRRs, /proc/mtrr, to the console
   between two marker lines, and ends, which ends the kernel (panic=-1 and
   QEMU's -no-reboot). x86-64 Linux system calls, no C library: the program
   is built by the harness with the host's compiler. */
typedef unsigned long u64;

static long sys(long n, long a, long b, long c, long d, long e) {
  long r;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ __volatile__("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8) : "rcx", "r11", "memory");
  return r;
}

enum { kRead = 0, kWrite = 1, kOpen = 2, kIoctl = 16, kExit = 60, kSyslog = 103, kMount = 165 };
/* The kernel writes its messages to the same console, at any byte of ours:
   while the copy is written only emergencies reach the console (the
   others stay in the kernel's log buffer), then the level is as before. */
enum { kConsoleOff = 6, kConsoleOn = 7 };
/* tcdrain(): the console's output is written out by the serial driver
   after write() returns, and the panic that follows the exit would cut it. */
enum { kTcsbrk = 0x5409 };

static u64 length(const char* s) {
  u64 n = 0;
  while (s[n]) ++n;
  return n;
}

static void put(int fd, const char* s) { sys(kWrite, fd, (long)s, (long)length(s), 0, 0); }

void _start(void) {
  int console = (int)sys(kOpen, (long)"/dev/console", 2 /* O_RDWR */, 0, 0, 0);
  if (console < 0) console = 1;
  if (sys(kMount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) != 0) put(console, "procinit-init: mount /proc failed\n");
  sys(kSyslog, kConsoleOff, 0, 0, 0, 0);
  put(console, "procinit-init: /proc/mtrr begin\n");
  int mtrr = (int)sys(kOpen, (long)"/proc/mtrr", 0, 0, 0, 0);
  if (mtrr >= 0) {
    static char buffer[4096];
    long n;
    while ((n = sys(kRead, mtrr, (long)buffer, sizeof(buffer), 0, 0)) > 0) sys(kWrite, console, (long)buffer, n, 0, 0);
  } else {
    put(console, "procinit-init: /proc/mtrr not readable\n");
  }
  put(console, "procinit-init: /proc/mtrr end\n");
  sys(kIoctl, console, kTcsbrk, 1, 0, 0);
  sys(kSyslog, kConsoleOn, 0, 0, 0, 0);
  sys(kExit, 0, 0, 0, 0, 0);
  for (;;) {
  }
}
