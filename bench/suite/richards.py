"""Richards, the Are We Fast Yet macro benchmark: an operating-system task scheduler simulation.

Martin Richards's benchmark as the Are We Fast Yet suite has it: an idle task, a worker, two
handlers and two devices exchange packets through linked queues under a priority scheduler. One
simulation ends with the suite's verification values, 23246 packets queued and 9297 holds; run(n)
simulates n times and answers the totals.
"""

SIZE = 12
SMALL = 1

IDLER, WORKER, HANDLER_A, HANDLER_B, DEVICE_A, DEVICE_B = range(6)
NUM_TYPES = 6
DEVICE_PACKET_KIND = 0
WORK_PACKET_KIND = 1
DATA_SIZE = 4


def append(packet, queue_head):
    packet.link = None
    if queue_head is None:
        return packet
    mouse = queue_head
    while mouse.link is not None:
        mouse = mouse.link
    mouse.link = packet
    return queue_head


class Packet:
    def __init__(self, link, identity, kind):
        self.link = link
        self.identity = identity
        self.kind = kind
        self.datum = 0
        self.data = [0] * DATA_SIZE


class DeviceData:
    def __init__(self):
        self.pending = None


class HandlerData:
    def __init__(self):
        self.work_in = None
        self.device_in = None


class IdleData:
    def __init__(self):
        self.control = 1
        self.count = 10000


class WorkerData:
    def __init__(self):
        self.destination = HANDLER_A
        self.count = 0


class TaskControlBlock:
    def __init__(self, link, identity, priority, work, state, data, fn):
        self.link = link
        self.identity = identity
        self.priority = priority
        self.input = work
        self.packet_pending, self.task_waiting, self.task_holding = state
        self.data = data
        self.fn = fn

    def holding_or_waiting(self):
        return self.task_holding or (not self.packet_pending and self.task_waiting)

    def waiting_with_packet(self):
        return self.packet_pending and self.task_waiting and not self.task_holding

    def add_input_and_check_priority(self, packet, old_task):
        if self.input is None:
            self.input = packet
            self.packet_pending = True
            if self.priority > old_task.priority:
                return self
        else:
            self.input = append(packet, self.input)
        return old_task

    def run(self):
        if self.waiting_with_packet():
            message = self.input
            self.input = message.link
            self.packet_pending = self.input is not None
            self.task_waiting = False
            self.task_holding = False
        else:
            message = None
        return self.fn(message, self.data)


# Task states as (packet_pending, task_waiting, task_holding).
RUNNING = (False, False, False)
WAITING = (False, True, False)
WAITING_WITH_PACKET = (True, True, False)


class Scheduler:
    def __init__(self):
        self.task_list = None
        self.current_task = None
        self.current_task_identity = 0
        self.task_table = [None] * NUM_TYPES
        self.queue_packet_count = 0
        self.hold_count = 0

    def create_task(self, identity, priority, work, state, data, fn):
        t = TaskControlBlock(self.task_list, identity, priority, work, state, data, fn)
        self.task_list = t
        self.task_table[identity] = t

    def device_fn(self, packet, data):
        if packet is None:
            packet = data.pending
            if packet is None:
                return self.wait()
            data.pending = None
            return self.queue_packet(packet)
        data.pending = packet
        return self.hold_self()

    def handler_fn(self, packet, data):
        if packet is not None:
            if packet.kind == WORK_PACKET_KIND:
                data.work_in = append(packet, data.work_in)
            else:
                data.device_in = append(packet, data.device_in)
        work = data.work_in
        if work is None:
            return self.wait()
        count = work.datum
        if count >= DATA_SIZE:
            data.work_in = work.link
            return self.queue_packet(work)
        device = data.device_in
        if device is None:
            return self.wait()
        data.device_in = device.link
        device.datum = work.data[count]
        work.datum = count + 1
        return self.queue_packet(device)

    def idle_fn(self, packet, data):
        data.count -= 1
        if data.count == 0:
            return self.hold_self()
        if data.control & 1 == 0:
            data.control //= 2
            return self.release(DEVICE_A)
        data.control = (data.control // 2) ^ 53256
        return self.release(DEVICE_B)

    def worker_fn(self, packet, data):
        if packet is None:
            return self.wait()
        data.destination = HANDLER_B if data.destination == HANDLER_A else HANDLER_A
        packet.identity = data.destination
        packet.datum = 0
        for i in range(DATA_SIZE):
            data.count += 1
            if data.count > 26:
                data.count = 1
            packet.data[i] = 65 + data.count - 1
        return self.queue_packet(packet)

    def schedule(self):
        task = self.task_list
        while task is not None:
            if task.holding_or_waiting():
                task = task.link
            else:
                self.current_task = task
                self.current_task_identity = task.identity
                task = task.run()

    def hold_self(self):
        self.hold_count += 1
        self.current_task.task_holding = True
        return self.current_task.link

    def wait(self):
        self.current_task.task_waiting = True
        return self.current_task

    def release(self, identity):
        t = self.task_table[identity]
        t.task_holding = False
        if t.priority > self.current_task.priority:
            return t
        return self.current_task

    def queue_packet(self, packet):
        t = self.task_table[packet.identity]
        self.queue_packet_count += 1
        packet.link = None
        packet.identity = self.current_task_identity
        return t.add_input_and_check_priority(packet, self.current_task)

    def run(self):
        self.create_task(IDLER, 0, None, RUNNING, IdleData(), self.idle_fn)
        work = Packet(None, WORKER, WORK_PACKET_KIND)
        work = Packet(work, WORKER, WORK_PACKET_KIND)
        self.create_task(WORKER, 1000, work, WAITING_WITH_PACKET, WorkerData(), self.worker_fn)
        work = Packet(None, DEVICE_A, DEVICE_PACKET_KIND)
        work = Packet(work, DEVICE_A, DEVICE_PACKET_KIND)
        work = Packet(work, DEVICE_A, DEVICE_PACKET_KIND)
        self.create_task(HANDLER_A, 2000, work, WAITING_WITH_PACKET, HandlerData(), self.handler_fn)
        work = Packet(None, DEVICE_B, DEVICE_PACKET_KIND)
        work = Packet(work, DEVICE_B, DEVICE_PACKET_KIND)
        work = Packet(work, DEVICE_B, DEVICE_PACKET_KIND)
        self.create_task(HANDLER_B, 3000, work, WAITING_WITH_PACKET, HandlerData(), self.handler_fn)
        self.create_task(DEVICE_A, 4000, None, WAITING, DeviceData(), self.device_fn)
        self.create_task(DEVICE_B, 5000, None, WAITING, DeviceData(), self.device_fn)
        self.schedule()
        return self.queue_packet_count, self.hold_count


def run(n):
    queued = held = 0
    for _ in range(n):
        q, h = Scheduler().run()
        queued += q
        held += h
    return [queued, held]
