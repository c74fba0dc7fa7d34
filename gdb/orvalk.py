# orvalk.py - kernel-aware gdb commands for Orvalk programs.
#
#   (gdb) source <prefix>/share/orvalk/gdb/orvalk.py
#   (gdb) orvalk tasks     every task: priority, name, state, thread, stack, switches
#   (gdb) orvalk events    event blocks, flag groups and memory partitions in use
#   (gdb) orvalk ready     the ready list and the task the scheduler would pick
#
# The commands read only the kernel's global tables (OSTCBList, OSTCBPrioTbl,
# OSRdyGrp/OSRdyTbl, OSEventTbl, OSFlagTbl, OSMemTbl and their free lists) and
# the memory they point to; they call no function of the program. They work
# on a running program, on a core file and on a program built with the
# simulation port alike. On the Linux port they also read the port's table of
# task threads (hTaskThread) to name each task's Linux thread.
#
# Sourcing this file also sources orvalk.gdb beside it: the port's signals
# then pass to the program without stopping it.

import os

import gdb

# Task status bits (OSTCBStat), event kinds and options, as in orvalk.h.
OS_STAT_SEM = 0x01
OS_STAT_MBOX = 0x02
OS_STAT_Q = 0x04
OS_STAT_SUSPEND = 0x08
OS_STAT_MUTEX = 0x10
OS_STAT_FLAG = 0x20
OS_STAT_PEND_ANY = OS_STAT_SEM | OS_STAT_MBOX | OS_STAT_Q | OS_STAT_MUTEX | OS_STAT_FLAG

EVENT_KINDS = {1: "mailbox", 2: "queue", 3: "semaphore", 4: "mutex", 5: "flag group"}
OS_EVENT_TYPE_FLAG = 5
OS_TASK_OPT_STK_CHK = 0x0001

FLAG_WAIT_TYPES = {0: "all clear", 1: "any clear", 2: "all set", 3: "any set"}


def _global(name):
    """The value of a kernel global, or a clear error when there is none."""
    try:
        return gdb.parse_and_eval(name)
    except gdb.error:
        raise gdb.GdbError(
            "orvalk: no symbol '%s' with its type: is this an Orvalk program, "
            "built with debug information (-g)?" % name)


def _optional_global(name):
    try:
        return gdb.parse_and_eval(name)
    except gdb.error:
        return None


def _addr(value):
    return int(value.cast(gdb.lookup_type("unsigned long")))


def _text(array):
    """A zero-terminated INT8U name field as text."""
    chars = []
    lo, hi = array.type.range()
    for i in range(lo, hi + 1):
        c = int(array[i])
        if c == 0:
            break
        chars.append(chr(c) if 32 <= c < 127 else "\\x%02x" % c)
    return "".join(chars)


def _table_index(table, ptr):
    """Index of the record ptr points to in the global array table, or None."""
    base = _addr(table.address)
    size = table.type.target().sizeof
    lo, hi = table.type.range()
    offset = _addr(ptr) - base
    if offset < 0 or offset % size != 0 or offset // size > hi - lo:
        return None
    return offset // size


class Kernel:
    """One snapshot of the kernel's tables, read once per command."""

    def __init__(self):
        self.running = int(_global("OSRunning"))
        self.tcb_cur = _addr(_global("OSTCBCur"))
        self.prio_tbl = _global("OSTCBPrioTbl")
        self.event_tbl = _global("OSEventTbl")
        self.tcbs = []
        p = _global("OSTCBList")
        seen = set()
        while _addr(p) != 0 and _addr(p) not in seen and len(seen) < 256:
            seen.add(_addr(p))
            self.tcbs.append(p.dereference())
            p = p.dereference()["OSTCBNext"]
        self.tcbs.sort(key=lambda t: int(t["OSTCBPrio"]))
        self.by_addr = {_addr(t.address): t for t in self.tcbs}

    def task_at(self, prio):
        p = self.prio_tbl[prio]
        a = _addr(p)
        if a in (0, 1):  # free or OS_TCB_RESERVED
            return None
        return self.by_addr.get(a, p.dereference())

    def task_label(self, tcb):
        return '%d "%s"' % (int(tcb["OSTCBPrio"]), _text(tcb["OSTCBTaskName"]))

    def label_at(self, prio):
        tcb = self.task_at(prio)
        return self.task_label(tcb) if tcb is not None else "%d (no task)" % prio

    def event_label(self, ev_ptr):
        ev = ev_ptr.dereference()
        kind = EVENT_KINDS.get(int(ev["OSEventType"]), "unused event block")
        idx = _table_index(self.event_tbl, ev_ptr)
        where = "#%d" % idx if idx is not None else "at 0x%x" % _addr(ev_ptr)
        return '%s "%s" (%s)' % (kind, _text(ev["OSEventName"]), where)

    def owned_mutexes(self, tcb):
        """Mutexes whose owner is tcb."""
        lo, hi = self.event_tbl.type.range()
        out = []
        for i in range(lo, hi + 1):
            ev = self.event_tbl[i]
            if int(ev["OSEventType"]) == 4 and _addr(ev["OSEventPtr"]) == _addr(tcb.address):
                out.append(ev)
        return out

    def raised_by(self, tcb):
        """The mutex whose inheritance priority the task runs at, or None. A
        raised owner runs at the mutex's inheritance priority; the mutex keeps
        the owner's own priority in the low byte of its count."""
        prio = int(tcb["OSTCBPrio"])
        for ev in self.owned_mutexes(tcb):
            cnt = int(ev["OSEventCnt"])
            if (cnt >> 8) == prio and (cnt & 0xFF) != prio:
                return ev
        return None

    def own_prio(self, tcb):
        """The priority the task was created at (the port's thread table is
        indexed by it)."""
        ev = self.raised_by(tcb)
        return int(ev["OSEventCnt"]) & 0xFF if ev is not None else int(tcb["OSTCBPrio"])

    def state(self, tcb):
        stat = int(tcb["OSTCBStat"])
        dly = int(tcb["OSTCBDly"])
        parts = []
        if stat & OS_STAT_SUSPEND:
            parts.append("suspended")
        if stat & OS_STAT_FLAG:
            node = tcb["OSTCBFlagNode"]
            if _addr(node) != 0:
                grp = node["OSFlagNodeFlagGrp"].cast(gdb.lookup_type("OS_FLAG_GRP").pointer())
                parts.append('waiting on flag group "%s" for %s of 0x%08x' % (
                    _text(grp["OSFlagName"]), FLAG_WAIT_TYPES.get(int(node["OSFlagNodeWaitType"]) & 3, "?"),
                    int(node["OSFlagNodeFlags"])))
            else:
                parts.append("waiting on a flag group")
        elif stat & OS_STAT_PEND_ANY:
            ev = tcb["OSTCBEventPtr"]
            if _addr(ev) != 0:
                parts.append("waiting on " + self.event_label(ev))
            else:
                parts.append("waiting (no event block)")
        if stat & OS_STAT_PEND_ANY:
            parts.append("timeout in %d ticks" % dly if dly else "no timeout")
        elif dly:
            parts.append("delayed, %d ticks left" % dly)
        if not parts:
            if self.running and _addr(tcb.address) == self.tcb_cur:
                parts.append("running")
            else:
                parts.append("ready")
        if self.running and _addr(tcb.address) == self.tcb_cur and parts[0] != "running":
            parts.insert(0, "current")
        ev = self.raised_by(tcb)
        if ev is not None:
            parts.append('raised from %d by mutex "%s"' % (int(ev["OSEventCnt"]) & 0xFF, _text(ev["OSEventName"])))
        return ", ".join(parts)

    def stack(self, tcb):
        """Used and free bytes of the task's stack, counted as OSTaskStkChk
        does (zero words from the bottom are free); None without checking."""
        if (int(tcb["OSTCBOpt"]) & OS_TASK_OPT_STK_CHK) == 0:
            return None
        bottom = _addr(tcb["OSTCBStkBottom"])
        size = int(tcb["OSTCBStkSize"])
        if bottom == 0 or size == 0:
            return None
        try:
            mem = bytes(gdb.selected_inferior().read_memory(bottom, size * 4))
        except gdb.MemoryError:
            return None
        free = 0
        while free < size and mem[free * 4:free * 4 + 4] == b"\0\0\0\0":
            free += 1
        return (size - free) * 4, free * 4


def _linux_threads():
    """Linux thread id -> gdb's thread number, for the selected inferior."""
    out = {}
    try:
        for th in gdb.selected_inferior().threads():
            out[th.ptid[1]] = th.num
    except gdb.error:
        pass
    return out


def _waiters(k, grp, tbl):
    """Priorities waiting in an event's wait list, in the order they are
    served: highest priority (lowest number) first."""
    out = []
    for y in range(8):
        if grp & (1 << y):
            row = int(tbl[y])
            for x in range(8):
                if row & (1 << x):
                    out.append(y * 8 + x)
    return out


def _task_thread_name(tcb):
    name = _text(tcb["OSTCBTaskName"])
    return name if name not in ("", "?") else "task-%d" % int(tcb["OSTCBPrio"])


def name_threads(k=None):
    """Give gdb's threads of the Linux port the names of what they run: each
    task thread its task's name, and the schedule and interrupt threads theirs.
    The port names its threads itself, but gdb reads a name only for a thread
    of the main thread's group, and every port thread is a group of its own.
    Does nothing on the simulation port (one host thread)."""
    threads = _optional_global("hTaskThread")
    if threads is None:
        return
    try:
        inferior_threads = {th.ptid[1]: th for th in gdb.selected_inferior().threads()}
    except gdb.error:
        return
    if not inferior_threads:
        return
    if k is None:
        k = Kernel()
    names = {}
    for tcb in k.tcbs:
        names[int(threads[k.own_prio(tcb)])] = _task_thread_name(tcb)
    for glob, name in (("hScheduleThread", "orvalk-sched"), ("hInterruptThread", "orvalk-irq")):
        v = _optional_global(glob)
        if v is not None:
            names[int(v)] = name
    for tid, name in names.items():
        th = inferior_threads.get(tid)
        if tid > 0 and th is not None and th.is_valid() and th.name != name:
            th.name = name


def _on_stop(event):
    try:
        name_threads()
    except (gdb.error, gdb.GdbError, gdb.MemoryError):
        pass  # not an Orvalk program, or stopped before its tables exist


class OrvalkCommand(gdb.Command):
    """Kernel-aware commands for Orvalk programs: orvalk tasks, orvalk events, orvalk ready."""

    def __init__(self):
        super().__init__("orvalk", gdb.COMMAND_DATA, gdb.COMPLETE_NONE, True)


class OrvalkTasks(gdb.Command):
    """Every task: priority, name, switch count, stack used/free (with stack
checking), its Linux thread (Linux port) and its state: running, ready,
delayed with the ticks left, suspended, or waiting on which object with
what timeout."""

    def __init__(self):
        super().__init__("orvalk tasks", gdb.COMMAND_DATA)

    def invoke(self, arg, from_tty):
        k = Kernel()
        if not k.tcbs:
            print("No tasks (OSInit has not created any yet).")
            return
        name_threads(k)
        threads = _optional_global("hTaskThread")
        gdb_threads = _linux_threads() if threads is not None else {}
        print("%4s  %-16s %8s  %-15s %-20s %s" % ("Prio", "Name", "Switches", "Stack used/free",
                                                  "Thread", "State"))
        for tcb in k.tcbs:
            st = k.stack(tcb)
            stack = "%d/%d" % st if st is not None else "-"
            thread = "-"
            if threads is not None:
                tid = int(threads[k.own_prio(tcb)])
                if tid > 0:
                    num = gdb_threads.get(tid)
                    thread = "LWP %d" % tid + (" (gdb %d)" % num if num is not None else "")
            print("%4d  %-16s %8d  %-15s %-20s %s" % (int(tcb["OSTCBPrio"]), '"%s"' % _text(tcb["OSTCBTaskName"]),
                                                     int(tcb["OSTCBCtxSwCtr"]), stack, thread, k.state(tcb)))
        print("%d tasks; OSTime %d; %s" % (len(k.tcbs), int(_global("OSTime")),
                                           "multitasking" if k.running else "not started (OSStart not called)"))


class OrvalkEvents(gdb.Command):
    """Every event block in use (semaphores, mailboxes, queues, mutexes) with
its kind, name, count or message and its waiting tasks in the order they will
be served; every flag group and memory partition in use."""

    def __init__(self):
        super().__init__("orvalk events", gdb.COMMAND_DATA)

    def invoke(self, arg, from_tty):
        k = Kernel()
        self.events(k)
        self.flags(k)
        self.partitions(k)

    def events(self, k):
        lo, hi = k.event_tbl.type.range()
        used = [i for i in range(lo, hi + 1) if int(k.event_tbl[i]["OSEventType"]) != 0]
        print("Event blocks in use: %d of %d" % (len(used), hi - lo + 1))
        for i in used:
            ev = k.event_tbl[i]
            kind = int(ev["OSEventType"])
            cnt = int(ev["OSEventCnt"])
            ptr = ev["OSEventPtr"]
            if kind == 3:
                what = "count %d" % cnt
            elif kind == 1:
                what = "message 0x%x" % _addr(ptr) if _addr(ptr) else "empty"
            elif kind == 2:
                q = ptr.cast(gdb.lookup_type("OS_Q").pointer()).dereference()
                n = int(q["OSQEntries"])
                what = "%d of %d messages" % (n, int(q["OSQSize"]))
                if n:
                    what += ", next 0x%x" % _addr(q["OSQOut"].dereference())
            elif kind == 4:
                pip = cnt >> 8
                if (cnt & 0xFF) == 0xFF:
                    what = "available, inheritance priority %d" % pip
                else:
                    owner = ptr.cast(gdb.lookup_type("OS_TCB").pointer()).dereference()
                    what = "owned by %s (own priority %d), inheritance priority %d" % (
                        k.task_label(owner), cnt & 0xFF, pip)
            else:
                what = "type %d" % kind
            print('  #%-3d %-10s "%s": %s' % (i, EVENT_KINDS.get(kind, "?"), _text(ev["OSEventName"]), what))
            waiting = _waiters(k, int(ev["OSEventGrp"]), ev["OSEventTbl"])
            if waiting:
                print("        waiting, served in this order: " + ", ".join(
                    self.waiter(k, p) for p in waiting))

    def waiter(self, k, prio):
        tcb = k.task_at(prio)
        if tcb is None:
            return "%d (no task)" % prio
        dly = int(tcb["OSTCBDly"])
        return k.task_label(tcb) + (" (timeout in %d ticks)" % dly if dly else " (no timeout)")

    def flags(self, k):
        tbl = _global("OSFlagTbl")
        lo, hi = tbl.type.range()
        used = [i for i in range(lo, hi + 1) if int(tbl[i]["OSFlagType"]) == OS_EVENT_TYPE_FLAG]
        print("Flag groups in use: %d of %d" % (len(used), hi - lo + 1))
        node_t = gdb.lookup_type("OS_FLAG_NODE").pointer()
        tcb_t = gdb.lookup_type("OS_TCB").pointer()
        for i in used:
            grp = tbl[i]
            print('  #%-3d "%s": flags 0x%08x' % (i, _text(grp["OSFlagName"]), int(grp["OSFlagFlags"])))
            node = grp["OSFlagWaitList"].cast(node_t)
            seen = set()
            while _addr(node) != 0 and _addr(node) not in seen and len(seen) < 256:
                seen.add(_addr(node))
                n = node.dereference()
                tcb = n["OSFlagNodeTCB"].cast(tcb_t).dereference()
                wt = int(n["OSFlagNodeWaitType"])
                dly = int(tcb["OSTCBDly"])
                # The node keeps the kind of wait only: whether the pend
                # consumes the flags stays in the waiting task's frame.
                print("        waiting: %s for %s of 0x%08x, %s" % (
                    k.task_label(tcb), FLAG_WAIT_TYPES.get(wt & 3, "?"), int(n["OSFlagNodeFlags"]),
                    "timeout in %d ticks" % dly if dly else "no timeout"))
                node = n["OSFlagNodeNext"].cast(node_t)

    def partitions(self, k):
        tbl = _global("OSMemTbl")
        lo, hi = tbl.type.range()
        free = set()
        p = _global("OSMemFreeList")
        while _addr(p) != 0 and len(free) <= hi - lo:
            idx = _table_index(tbl, p)
            if idx is None or idx in free:
                break
            free.add(idx)
            p = tbl[idx]["OSMemFreeList"].cast(p.type)
        used = [i for i in range(lo, hi + 1) if i not in free]
        print("Memory partitions in use: %d of %d" % (len(used), hi - lo + 1))
        for i in used:
            m = tbl[i]
            print('  #%-3d "%s": %d of %d blocks free, %d bytes each, at 0x%x' % (
                i, _text(m["OSMemName"]), int(m["OSMemNFree"]), int(m["OSMemNBlks"]), int(m["OSMemBlkSize"]),
                _addr(m["OSMemAddr"])))


class OrvalkReady(gdb.Command):
    """The ready list (OSRdyGrp/OSRdyTbl) and the task the scheduler would pick."""

    def __init__(self):
        super().__init__("orvalk ready", gdb.COMMAND_DATA)

    def invoke(self, arg, from_tty):
        k = Kernel()
        grp = int(_global("OSRdyGrp"))
        tbl = _global("OSRdyTbl")
        ready = _waiters(k, grp, tbl)
        print("OSRdyGrp 0x%02x  OSRdyTbl %s" % (grp, " ".join("%02x" % int(tbl[y]) for y in range(8))))
        print("Ready, highest priority first: " + (", ".join(k.label_at(p) for p in ready) or "none"))
        if ready:
            print("The scheduler would pick: " + k.label_at(ready[0]))
        cur = int(_global("OSPrioCur"))
        print("Current: %s; OSPrioHighRdy %d" % (k.label_at(cur) if k.running else "none (not started)",
                                                 int(_global("OSPrioHighRdy"))))
        lock = int(_global("OSLockNesting"))
        nest = int(_global("OSIntNesting"))
        if lock:
            print("The scheduler is locked (OSLockNesting %d): the current task keeps the processor." % lock)
        if nest:
            print("Inside an interrupt (OSIntNesting %d): the switch waits for OSIntExit." % nest)
        ready_set = set(ready)
        odd = [t for t in k.tcbs
               if (int(t["OSTCBStat"]) == 0 and int(t["OSTCBDly"]) == 0) != (int(t["OSTCBPrio"]) in ready_set)]
        if odd:
            print("Inconsistent: state and ready list disagree for " + ", ".join(k.task_label(t) for t in odd))


OrvalkCommand()
OrvalkTasks()
OrvalkEvents()
OrvalkReady()
# Sourced twice (auto-loaded, then sourced by hand), the commands are simply
# defined again; the stop handler must not be connected twice.
if not getattr(gdb, "_orvalk_stop_connected", False):
    gdb.events.stop.connect(_on_stop)
    gdb._orvalk_stop_connected = True

try:
    _here = os.path.dirname(os.path.abspath(__file__))
    gdb.execute("source " + os.path.join(_here, "orvalk.gdb"))
except NameError:
    print("orvalk: source orvalk.gdb beside this file for the port's signals")
