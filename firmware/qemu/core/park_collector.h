// Reading the application processors without SMM. Where the machine has no
// SMM (fw_cfg opt/procinit/smm=absent: KVM on a host that offers none)
// the SMI collection of ap_register_collector.h cannot run, so the core
// reads each AP as the module parks it: before End of PEI it sets the
// module's ParkVector, which every AP calls on its own stack once it has
// counted itself parked, just before it halts with interrupts off. There
// each AP writes its "cpu" line (source=park, with eip the return address
// into the module and esp its stack) and an "ap-parked" line
// (halted=parking: it halts when the vector returns; interrupts as it
// called), and its state is judged as the SMI collection judges it
// (processor_verdict.h). The MTRRs and everything else End of PEI sets are
// in force by then.
#pragma once

// Before End of PEI. False when the module's MP context cannot be found.
bool ArmParkCollector();
// Right after End of PEI has been installed: waits until every AP of the
// module's table has written its lines, or none has for 5 s; an AP that
// never calls the vector is a failure ("application-processor-never-parked").
void WaitForParkedProcessors();
