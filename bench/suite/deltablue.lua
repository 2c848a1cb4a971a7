-- DeltaBlue, the Are We Fast Yet macro benchmark: an incremental one-way constraint solver.
-- Variables and constraints are tables with metatables, the constraint kinds a small class
-- hierarchy. run(n) runs the chain and projection tests with their checks and answers what
-- deltablue.py answers.

local REQUIRED, STRONG_PREFERRED, PREFERRED, STRONG_DEFAULT, NORMAL, WEAK_DEFAULT, WEAKEST =
  0, 1, 2, 3, 4, 5, 6
local NONE, FORWARD, BACKWARD = 0, 1, 2

local function stronger(s1, s2) return s1 < s2 end
local function weaker(s1, s2) return s1 > s2 end
local function weakest_of(s1, s2) if weaker(s1, s2) then return s1 end return s2 end

local function class(parent)
  local c = {}
  c.__index = c
  if parent then setmetatable(c, {__index = parent}) end
  return c
end

local Variable = class()

function Variable.new(value)
  return setmetatable({value = value or 0, constraints = {}, determined_by = nil,
                       walk_strength = WEAKEST, stay = true, mark = 0}, Variable)
end

function Variable:add_constraint(c)
  local cs = self.constraints
  cs[#cs + 1] = c
end

function Variable:remove_constraint(c)
  local cs = self.constraints
  for i = 1, #cs do
    if cs[i] == c then
      table.remove(cs, i)
      break
    end
  end
  if self.determined_by == c then self.determined_by = nil end
end

local Constraint = class()

function Constraint:add_constraint(planner)
  self:add_to_graph()
  planner:incremental_add(self)
end

function Constraint:satisfy(mark, planner)
  self:choose_method(mark)
  if not self:is_satisfied() then
    if self.strength == REQUIRED then error("Could not satisfy a required constraint") end
    return nil
  end
  self:mark_inputs(mark)
  local out = self:output()
  local overridden = out.determined_by
  if overridden ~= nil then overridden:mark_unsatisfied() end
  out.determined_by = self
  if not planner:add_propagate(self, mark) then error("Cycle encountered") end
  out.mark = mark
  return overridden
end

function Constraint:destroy_constraint(planner)
  if self:is_satisfied() then
    planner:incremental_remove(self)
  else
    self:remove_from_graph()
  end
end

function Constraint:is_input() return false end

local UnaryConstraint = class(Constraint)

local function unary(cls, v, strength, planner)
  local c = setmetatable({strength = strength, my_output = v, satisfied = false}, cls)
  c:add_constraint(planner)
  return c
end

function UnaryConstraint:add_to_graph()
  self.my_output:add_constraint(self)
  self.satisfied = false
end

function UnaryConstraint:choose_method(mark)
  self.satisfied = self.my_output.mark ~= mark
    and stronger(self.strength, self.my_output.walk_strength)
end

function UnaryConstraint:is_satisfied() return self.satisfied end
function UnaryConstraint:mark_inputs(mark) end
function UnaryConstraint:output() return self.my_output end

function UnaryConstraint:recalculate()
  self.my_output.walk_strength = self.strength
  self.my_output.stay = not self:is_input()
  if self.my_output.stay then self:execute() end
end

function UnaryConstraint:mark_unsatisfied() self.satisfied = false end
function UnaryConstraint:inputs_known(mark) return true end

function UnaryConstraint:remove_from_graph()
  self.my_output:remove_constraint(self)
  self.satisfied = false
end

local StayConstraint = class(UnaryConstraint)
function StayConstraint.new(v, strength, planner) return unary(StayConstraint, v, strength, planner) end
function StayConstraint:execute() end

local EditConstraint = class(UnaryConstraint)
function EditConstraint.new(v, strength, planner) return unary(EditConstraint, v, strength, planner) end
function EditConstraint:is_input() return true end
function EditConstraint:execute() end

local BinaryConstraint = class(Constraint)

function BinaryConstraint:choose_method(mark)
  -- The suite's version tests the marks first but the walk strengths always decide.
  if weaker(self.v1.walk_strength, self.v2.walk_strength) then
    if stronger(self.strength, self.v1.walk_strength) then self.direction = BACKWARD
    else self.direction = NONE end
  else
    if stronger(self.strength, self.v2.walk_strength) then self.direction = FORWARD
    else self.direction = BACKWARD end
  end
end

function BinaryConstraint:add_to_graph()
  self.v1:add_constraint(self)
  self.v2:add_constraint(self)
  self.direction = NONE
end

function BinaryConstraint:is_satisfied() return self.direction ~= NONE end
function BinaryConstraint:mark_inputs(mark) self:input().mark = mark end

function BinaryConstraint:input()
  if self.direction == FORWARD then return self.v1 end
  return self.v2
end

function BinaryConstraint:output()
  if self.direction == FORWARD then return self.v2 end
  return self.v1
end

function BinaryConstraint:recalculate()
  local ihn, out = self:input(), self:output()
  out.walk_strength = weakest_of(self.strength, ihn.walk_strength)
  out.stay = ihn.stay
  if out.stay then self:execute() end
end

function BinaryConstraint:mark_unsatisfied() self.direction = NONE end

function BinaryConstraint:inputs_known(mark)
  local i = self:input()
  return i.mark == mark or i.stay or i.determined_by == nil
end

function BinaryConstraint:remove_from_graph()
  self.v1:remove_constraint(self)
  self.v2:remove_constraint(self)
  self.direction = NONE
end

local EqualityConstraint = class(BinaryConstraint)

function EqualityConstraint.new(v1, v2, strength, planner)
  local c = setmetatable({strength = strength, v1 = v1, v2 = v2, direction = NONE},
                         EqualityConstraint)
  c:add_constraint(planner)
  return c
end

function EqualityConstraint:execute()
  self:output().value = self:input().value
end

local ScaleConstraint = class(BinaryConstraint)

function ScaleConstraint.new(src, scale, offset, dest, strength, planner)
  local c = setmetatable({strength = strength, v1 = src, v2 = dest, direction = NONE,
                          scale = scale, offset = offset}, ScaleConstraint)
  c:add_constraint(planner)
  return c
end

function ScaleConstraint:add_to_graph()
  BinaryConstraint.add_to_graph(self)
  self.scale:add_constraint(self)
  self.offset:add_constraint(self)
end

function ScaleConstraint:remove_from_graph()
  BinaryConstraint.remove_from_graph(self)
  self.scale:remove_constraint(self)
  self.offset:remove_constraint(self)
end

function ScaleConstraint:mark_inputs(mark)
  BinaryConstraint.mark_inputs(self, mark)
  self.scale.mark = mark
  self.offset.mark = mark
end

function ScaleConstraint:execute()
  if self.direction == FORWARD then
    self.v2.value = self.v1.value * self.scale.value + self.offset.value
  else
    self.v1.value = (self.v2.value - self.offset.value) // self.scale.value
  end
end

function ScaleConstraint:recalculate()
  local ihn, out = self:input(), self:output()
  out.walk_strength = weakest_of(self.strength, ihn.walk_strength)
  out.stay = ihn.stay and self.scale.stay and self.offset.stay
  if out.stay then self:execute() end
end

local function execute_plan(plan)
  for i = 1, #plan do plan[i]:execute() end
end

local Planner = class()

function Planner.new() return setmetatable({current_mark = 0}, Planner) end

function Planner:new_mark()
  self.current_mark = self.current_mark + 1
  return self.current_mark
end

function Planner:incremental_add(c)
  local mark = self:new_mark()
  local overridden = c:satisfy(mark, self)
  while overridden ~= nil do overridden = overridden:satisfy(mark, self) end
end

function Planner:incremental_remove(c)
  local out = c:output()
  c:mark_unsatisfied()
  c:remove_from_graph()
  local unsatisfied = self:remove_propagate_from(out)
  for strength = REQUIRED, WEAKEST - 1 do
    for _, u in ipairs(unsatisfied) do
      if u.strength == strength then self:incremental_add(u) end
    end
  end
end

function Planner:remove_propagate_from(out)
  local unsatisfied = {}
  out.determined_by = nil
  out.walk_strength = WEAKEST
  out.stay = true
  local todo, i = {out}, 1
  while i <= #todo do
    local v = todo[i]
    i = i + 1
    for _, c in ipairs(v.constraints) do
      if not c:is_satisfied() then unsatisfied[#unsatisfied + 1] = c end
    end
    local determining = v.determined_by
    for _, c in ipairs(v.constraints) do
      if c ~= determining and c:is_satisfied() then
        c:recalculate()
        todo[#todo + 1] = c:output()
      end
    end
  end
  return unsatisfied
end

function Planner:add_constraints_consuming_to(v, coll)
  local determining = v.determined_by
  for _, c in ipairs(v.constraints) do
    if c ~= determining and c:is_satisfied() then coll[#coll + 1] = c end
  end
end

function Planner:add_propagate(c, mark)
  local todo, i = {c}, 1
  while i <= #todo do
    local d = todo[i]
    i = i + 1
    if d:output().mark == mark then
      self:incremental_remove(c)
      return false
    end
    d:recalculate()
    self:add_constraints_consuming_to(d:output(), todo)
  end
  return true
end

function Planner:make_plan(sources)
  local mark = self:new_mark()
  local plan = {}
  local todo, i = {}, 1
  for k, c in ipairs(sources) do todo[k] = c end
  while i <= #todo do
    local c = todo[i]
    i = i + 1
    local out = c:output()
    if out.mark ~= mark and c:inputs_known(mark) then
      plan[#plan + 1] = c
      out.mark = mark
      self:add_constraints_consuming_to(out, todo)
    end
  end
  return plan
end

function Planner:extract_plan_from_constraints(constraints)
  local sources = {}
  for _, c in ipairs(constraints) do
    if c:is_input() and c:is_satisfied() then sources[#sources + 1] = c end
  end
  return self:make_plan(sources)
end

function Planner:change(v, new_value)
  local edit = EditConstraint.new(v, PREFERRED, self)
  local plan = self:extract_plan_from_constraints({edit})
  for _ = 1, 10 do
    v.value = new_value
    execute_plan(plan)
  end
  edit:destroy_constraint(self)
end

local function chain_test(n)
  local planner = Planner.new()
  local vars = {}
  for i = 1, n + 1 do vars[i] = Variable.new() end
  for i = 1, n do EqualityConstraint.new(vars[i], vars[i + 1], REQUIRED, planner) end
  local first, last = vars[1], vars[n + 1]
  StayConstraint.new(last, STRONG_DEFAULT, planner)
  local edit = EditConstraint.new(first, PREFERRED, planner)
  local plan = planner:extract_plan_from_constraints({edit})
  local total = 0
  for i = 0, 99 do
    first.value = i
    execute_plan(plan)
    if last.value ~= i then error("Chain test failed") end
    total = total + last.value
  end
  return #plan, total
end

local function sum_values(vars)
  local total = 0
  for _, v in ipairs(vars) do total = total + v.value end
  return total
end

local function projection_test(n)
  local planner = Planner.new()
  local scale, offset = Variable.new(10), Variable.new(1000)
  local src, dst
  local dests = {}
  for i = 0, n - 1 do
    src = Variable.new(i)
    dst = Variable.new(i)
    dests[#dests + 1] = dst
    StayConstraint.new(src, NORMAL, planner)
    ScaleConstraint.new(src, scale, offset, dst, REQUIRED, planner)
  end
  planner:change(src, 17)
  if dst.value ~= 1170 then error("Projection 1 failed") end
  local first = dst.value
  planner:change(dst, 1050)
  if src.value ~= 5 then error("Projection 2 failed") end
  local second = src.value
  planner:change(scale, 5)
  for i = 0, n - 2 do
    if dests[i + 1].value ~= i * 5 + 1000 then error("Projection 3 failed") end
  end
  local third = sum_values(dests)
  planner:change(offset, 2000)
  for i = 0, n - 2 do
    if dests[i + 1].value ~= i * 5 + 2000 then error("Projection 4 failed") end
  end
  return first, second, third, sum_values(dests)
end

function run(n)
  local plan_length, total = chain_test(n)
  local a, b, c, d = projection_test(n)
  return {plan_length, total, a, b, c, d}
end
