-- Richards, the Are We Fast Yet macro benchmark: an operating-system task scheduler simulation.
-- Tasks and packets are tables with metatables; run(n) simulates n times and answers the totals
-- of packets queued and holds (23246 and 9297 per simulation).

local IDLER, WORKER, HANDLER_A, HANDLER_B, DEVICE_A, DEVICE_B = 1, 2, 3, 4, 5, 6
local DEVICE_PACKET_KIND, WORK_PACKET_KIND = 0, 1
local DATA_SIZE = 4

local function append(packet, head)
  packet.link = nil
  if head == nil then return packet end
  local mouse = head
  while mouse.link ~= nil do mouse = mouse.link end
  mouse.link = packet
  return head
end

local Packet = {}
Packet.__index = Packet

function Packet.new(link, identity, kind)
  return setmetatable({link = link, identity = identity, kind = kind, datum = 0,
                       data = {0, 0, 0, 0}}, Packet)
end

local Task = {}
Task.__index = Task

function Task.new(link, identity, priority, work, state, data, fn)
  return setmetatable({link = link, identity = identity, priority = priority, input = work,
                       packet_pending = state[1], task_waiting = state[2],
                       task_holding = state[3], data = data, fn = fn}, Task)
end

function Task:holding_or_waiting()
  return self.task_holding or (not self.packet_pending and self.task_waiting)
end

function Task:waiting_with_packet()
  return self.packet_pending and self.task_waiting and not self.task_holding
end

function Task:add_input_and_check_priority(packet, old)
  if self.input == nil then
    self.input = packet
    self.packet_pending = true
    if self.priority > old.priority then return self end
  else
    self.input = append(packet, self.input)
  end
  return old
end

function Task:run(scheduler)
  local message
  if self:waiting_with_packet() then
    message = self.input
    self.input = message.link
    self.packet_pending = self.input ~= nil
    self.task_waiting = false
    self.task_holding = false
  end
  return self.fn(scheduler, message, self.data)
end

local RUNNING = {false, false, false}
local WAITING = {false, true, false}
local WAITING_WITH_PACKET = {true, true, false}

local Scheduler = {}
Scheduler.__index = Scheduler

function Scheduler.new()
  return setmetatable({task_list = nil, current_task = nil, current_task_identity = 0,
                       task_table = {}, queue_packet_count = 0, hold_count = 0}, Scheduler)
end

function Scheduler:create_task(identity, priority, work, state, data, fn)
  local t = Task.new(self.task_list, identity, priority, work, state, data, fn)
  self.task_list = t
  self.task_table[identity] = t
end

function Scheduler:hold_self()
  self.hold_count = self.hold_count + 1
  self.current_task.task_holding = true
  return self.current_task.link
end

function Scheduler:wait()
  self.current_task.task_waiting = true
  return self.current_task
end

function Scheduler:release(identity)
  local t = self.task_table[identity]
  t.task_holding = false
  if t.priority > self.current_task.priority then return t end
  return self.current_task
end

function Scheduler:queue_packet(packet)
  local t = self.task_table[packet.identity]
  self.queue_packet_count = self.queue_packet_count + 1
  packet.link = nil
  packet.identity = self.current_task_identity
  return t:add_input_and_check_priority(packet, self.current_task)
end

local function device_fn(s, packet, data)
  if packet == nil then
    packet = data.pending
    if packet == nil then return s:wait() end
    data.pending = nil
    return s:queue_packet(packet)
  end
  data.pending = packet
  return s:hold_self()
end

local function handler_fn(s, packet, data)
  if packet ~= nil then
    if packet.kind == WORK_PACKET_KIND then
      data.work_in = append(packet, data.work_in)
    else
      data.device_in = append(packet, data.device_in)
    end
  end
  local work = data.work_in
  if work == nil then return s:wait() end
  local count = work.datum
  if count >= DATA_SIZE then
    data.work_in = work.link
    return s:queue_packet(work)
  end
  local device = data.device_in
  if device == nil then return s:wait() end
  data.device_in = device.link
  device.datum = work.data[count + 1]
  work.datum = count + 1
  return s:queue_packet(device)
end

local function idle_fn(s, packet, data)
  data.count = data.count - 1
  if data.count == 0 then return s:hold_self() end
  if data.control & 1 == 0 then
    data.control = data.control // 2
    return s:release(DEVICE_A)
  end
  data.control = (data.control // 2) ~ 53256
  return s:release(DEVICE_B)
end

local function worker_fn(s, packet, data)
  if packet == nil then return s:wait() end
  if data.destination == HANDLER_A then data.destination = HANDLER_B
  else data.destination = HANDLER_A end
  packet.identity = data.destination
  packet.datum = 0
  for i = 1, DATA_SIZE do
    data.count = data.count + 1
    if data.count > 26 then data.count = 1 end
    packet.data[i] = 65 + data.count - 1
  end
  return s:queue_packet(packet)
end

function Scheduler:schedule()
  local task = self.task_list
  while task ~= nil do
    if task:holding_or_waiting() then
      task = task.link
    else
      self.current_task = task
      self.current_task_identity = task.identity
      task = task:run(self)
    end
  end
end

function Scheduler:run()
  self:create_task(IDLER, 0, nil, RUNNING, {control = 1, count = 10000}, idle_fn)
  local work = Packet.new(nil, WORKER, WORK_PACKET_KIND)
  work = Packet.new(work, WORKER, WORK_PACKET_KIND)
  self:create_task(WORKER, 1000, work, WAITING_WITH_PACKET,
                   {destination = HANDLER_A, count = 0}, worker_fn)
  work = Packet.new(nil, DEVICE_A, DEVICE_PACKET_KIND)
  work = Packet.new(work, DEVICE_A, DEVICE_PACKET_KIND)
  work = Packet.new(work, DEVICE_A, DEVICE_PACKET_KIND)
  self:create_task(HANDLER_A, 2000, work, WAITING_WITH_PACKET, {}, handler_fn)
  work = Packet.new(nil, DEVICE_B, DEVICE_PACKET_KIND)
  work = Packet.new(work, DEVICE_B, DEVICE_PACKET_KIND)
  work = Packet.new(work, DEVICE_B, DEVICE_PACKET_KIND)
  self:create_task(HANDLER_B, 3000, work, WAITING_WITH_PACKET, {}, handler_fn)
  self:create_task(DEVICE_A, 4000, nil, WAITING, {}, device_fn)
  self:create_task(DEVICE_B, 5000, nil, WAITING, {}, device_fn)
  self:schedule()
  return self.queue_packet_count, self.hold_count
end

function run(n)
  local queued, held = 0, 0
  for _ = 1, n do
    local q, h = Scheduler.new():run()
    queued = queued + q
    held = held + h
  end
  return {queued, held}
end
