-- CD, the Are We Fast Yet macro benchmark: collision detection between simulated aircraft.
-- The red-black trees (aircraft state, voxel map, seen sets) are nodes with parent links as
-- tables with metatables; voxels are {x, y} tables compared by x then y. run(n) answers the
-- number of collisions over 200 frames of n aircraft (see cd.py).

local MIN_X, MIN_Y, MAX_X, MAX_Y, MIN_Z, MAX_Z = 0.0, 0.0, 1000.0, 1000.0, 0.0, 10.0
local PROXIMITY_RADIUS = 1.0
local GOOD_VOXEL_SIZE = PROXIMITY_RADIUS * 2.0

-- ---------------------------------------------------------------------------------------------
-- A red-black tree with parent links, after Cormen et al.

local function tree_minimum(x)
  while x.left ~= nil do x = x.left end
  return x
end

local function successor(x)
  if x.right ~= nil then return tree_minimum(x.right) end
  local y = x.parent
  while y ~= nil and x == y.right do
    x = y
    y = y.parent
  end
  return y
end

local RedBlackTree = {}
RedBlackTree.__index = RedBlackTree

function RedBlackTree.new(compare)
  return setmetatable({root = nil, compare = compare}, RedBlackTree)
end

function RedBlackTree:find_node(key)
  local compare = self.compare
  local current = self.root
  while current ~= nil do
    local c = compare(key, current.key)
    if c == 0 then return current end
    if c < 0 then current = current.left else current = current.right end
  end
  return nil
end

function RedBlackTree:get(key)
  local node = self:find_node(key)
  if node == nil then return nil end
  return node.value
end

function RedBlackTree:left_rotate(x)
  local y = x.right
  x.right = y.left
  if y.left ~= nil then y.left.parent = x end
  y.parent = x.parent
  if x.parent == nil then self.root = y
  elseif x == x.parent.left then x.parent.left = y
  else x.parent.right = y end
  y.left = x
  x.parent = y
  return y
end

function RedBlackTree:right_rotate(y)
  local x = y.left
  y.left = x.right
  if x.right ~= nil then x.right.parent = y end
  x.parent = y.parent
  if y.parent == nil then self.root = x
  elseif y == y.parent.left then y.parent.left = x
  else y.parent.right = x end
  x.right = y
  y.parent = x
  return x
end

-- Answers the new node, or nil and the old value when the key was there.
function RedBlackTree:tree_insert(key, value)
  local compare = self.compare
  local y, x = nil, self.root
  while x ~= nil do
    y = x
    local c = compare(key, x.key)
    if c == 0 then
      local old = x.value
      x.value = value
      return nil, old
    end
    if c < 0 then x = x.left else x = x.right end
  end
  local z = {key = key, value = value, left = nil, right = nil, parent = y, red = true}
  if y == nil then self.root = z
  elseif compare(key, y.key) < 0 then y.left = z
  else y.right = z end
  return z
end

-- Answers the key's old value, nil when it is new.
function RedBlackTree:put(key, value)
  local x, old = self:tree_insert(key, value)
  if x == nil then return old end
  while x ~= self.root and x.parent.red do
    if x.parent == x.parent.parent.left then
      local y = x.parent.parent.right
      if y ~= nil and y.red then
        x.parent.red = false
        y.red = false
        x.parent.parent.red = true
        x = x.parent.parent
      else
        if x == x.parent.right then
          x = x.parent
          self:left_rotate(x)
        end
        x.parent.red = false
        x.parent.parent.red = true
        self:right_rotate(x.parent.parent)
      end
    else
      local y = x.parent.parent.left
      if y ~= nil and y.red then
        x.parent.red = false
        y.red = false
        x.parent.parent.red = true
        x = x.parent.parent
      else
        if x == x.parent.left then
          x = x.parent
          self:right_rotate(x)
        end
        x.parent.red = false
        x.parent.parent.red = true
        self:left_rotate(x.parent.parent)
      end
    end
  end
  self.root.red = false
  return nil
end

local function is_black(node) return node == nil or not node.red end

function RedBlackTree:remove_fixup(x, x_parent)
  while x ~= self.root and is_black(x) do
    if x ~= nil then x_parent = x.parent end
    if x == x_parent.left then
      local w = x_parent.right
      if w.red then
        w.red = false
        x_parent.red = true
        self:left_rotate(x_parent)
        w = x_parent.right
      end
      if is_black(w.left) and is_black(w.right) then
        w.red = true
        x = x_parent
      else
        if is_black(w.right) then
          w.left.red = false
          w.red = true
          self:right_rotate(w)
          w = x_parent.right
        end
        w.red = x_parent.red
        x_parent.red = false
        w.right.red = false
        self:left_rotate(x_parent)
        x = self.root
      end
    else
      local w = x_parent.left
      if w.red then
        w.red = false
        x_parent.red = true
        self:right_rotate(x_parent)
        w = x_parent.left
      end
      if is_black(w.right) and is_black(w.left) then
        w.red = true
        x = x_parent
      else
        if is_black(w.left) then
          w.right.red = false
          w.red = true
          self:left_rotate(w)
          w = x_parent.left
        end
        w.red = x_parent.red
        x_parent.red = false
        w.left.red = false
        self:right_rotate(x_parent)
        x = self.root
      end
    end
  end
  if x ~= nil then x.red = false end
end

function RedBlackTree:remove(key)
  local z = self:find_node(key)
  if z == nil then return nil end
  -- y is the node that is really taken out: z itself or its successor.
  local y
  if z.left == nil or z.right == nil then y = z else y = successor(z) end
  local x
  if y.left ~= nil then x = y.left else x = y.right end
  local x_parent
  if x ~= nil then x.parent = y.parent else x_parent = y.parent end
  if y.parent == nil then self.root = x
  elseif y == y.parent.left then y.parent.left = x
  else y.parent.right = x end
  if y ~= z then
    if not y.red then self:remove_fixup(x, x_parent) end
    y.parent = z.parent
    y.red = z.red
    y.left = z.left
    y.right = z.right
    if z.left ~= nil then z.left.parent = y end
    if z.right ~= nil then z.right.parent = y end
    if z.parent ~= nil then
      if z.parent.left == z then z.parent.left = y else z.parent.right = y end
    else
      self.root = y
    end
  elseif not y.red then
    self:remove_fixup(x, x_parent)
  end
  return z.value
end

function RedBlackTree:for_each(fn)
  if self.root == nil then return end
  local current = tree_minimum(self.root)
  while current ~= nil do
    fn(current.key, current.value)
    current = successor(current)
  end
end

local function compare_numbers(a, b)
  if a < b then return -1 elseif a > b then return 1 end
  return 0
end

local function compare_voxels(a, b)
  local c = compare_numbers(a[1], b[1])
  if c ~= 0 then return c end
  return compare_numbers(a[2], b[2])
end

-- ---------------------------------------------------------------------------------------------
-- Geometry

local Vector3D = {}
Vector3D.__index = Vector3D

local function vec3(x, y, z) return setmetatable({x = x, y = y, z = z}, Vector3D) end

function Vector3D:plus(o) return vec3(self.x + o.x, self.y + o.y, self.z + o.z) end
function Vector3D:minus(o) return vec3(self.x - o.x, self.y - o.y, self.z - o.z) end
function Vector3D:dot(o) return self.x * o.x + self.y * o.y + self.z * o.z end
function Vector3D:squared_magnitude() return self:dot(self) end
function Vector3D:magnitude() return math.sqrt(self:squared_magnitude()) end
function Vector3D:times(a) return vec3(self.x * a, self.y * a, self.z * a) end

local Motion = {}
Motion.__index = Motion

function Motion.new(callsign, pos_one, pos_two)
  return setmetatable({callsign = callsign, pos_one = pos_one, pos_two = pos_two}, Motion)
end

function Motion:delta() return self.pos_two:minus(self.pos_one) end

function Motion:find_intersection(other)
  local init1, init2 = self.pos_one, other.pos_one
  local vec1, vec2 = self:delta(), other:delta()
  local radius = PROXIMITY_RADIUS
  -- The quadratic in the time at which the two are radius apart.
  local a = vec2:minus(vec1):squared_magnitude()
  if a ~= 0.0 then
    local b = 2.0 * (init1.x * vec1.x - init1.x * vec2.x - init2.x * vec1.x + init2.x * vec2.x
                     + init1.y * vec1.y - init1.y * vec2.y - init2.y * vec1.y + init2.y * vec2.y
                     + init1.z * vec1.z - init1.z * vec2.z - init2.z * vec1.z + init2.z * vec2.z)
    local c = -radius * radius + (init2.x - init1.x) * (init2.x - init1.x)
              + (init2.y - init1.y) * (init2.y - init1.y)
              + (init2.z - init1.z) * (init2.z - init1.z)
    local discr = b * b - 4.0 * a * c
    if discr < 0.0 then return nil end
    local v1 = (-b - math.sqrt(discr)) / (2.0 * a)
    local v2 = (-b + math.sqrt(discr)) / (2.0 * a)
    if v1 <= v2 and ((v1 <= 1.0 and 1.0 <= v2) or (v1 <= 0.0 and 0.0 <= v2)
                     or (0.0 <= v1 and v2 <= 1.0)) then
      -- A collision that began before the frame is reported at its start.
      local v = v1
      if v1 <= 0.0 then v = 0.0 end
      local result1 = init1:plus(vec1:times(v))
      local result2 = init2:plus(vec2:times(v))
      local result = result1:plus(result2):times(0.5)
      if result.x >= MIN_X and result.x <= MAX_X and result.y >= MIN_Y and result.y <= MAX_Y
         and result.z >= MIN_Z and result.z <= MAX_Z then
        return result
      end
    end
    return nil
  end
  local dist = init2:minus(init1):magnitude()
  if dist <= radius then return init1:plus(init2):times(0.5) end
  return nil
end

-- ---------------------------------------------------------------------------------------------
-- The detector

local function simulate(num_aircraft, time)
  local frame = {}
  for i = 0, num_aircraft - 1, 2 do
    frame[#frame + 1] = {callsign = i, position = vec3(time, math.cos(time) * 2 + i * 3, 10.0)}
    frame[#frame + 1] = {callsign = i + 1,
                         position = vec3(time, math.sin(time) * 2 + i * 3, 10.0)}
  end
  return frame
end

local function is_in_voxel(voxel, motion)
  local v_x, v_y = voxel[1], voxel[2]
  if v_x > MAX_X or v_x < MIN_X or v_y > MAX_Y or v_y < MIN_Y then return false end
  local init, fin = motion.pos_one, motion.pos_two
  local v_s = GOOD_VOXEL_SIZE
  local r = PROXIMITY_RADIUS / 2.0
  local x0, xv = init.x, fin.x - init.x
  local y0, yv = init.y, fin.y - init.y
  local low_x = (v_x - r - x0) / xv
  local high_x = (v_x + v_s + r - x0) / xv
  if xv < 0.0 then low_x, high_x = high_x, low_x end
  local low_y = (v_y - r - y0) / yv
  local high_y = (v_y + v_s + r - y0) / yv
  if yv < 0.0 then low_y, high_y = high_y, low_y end
  return ((xv == 0.0 and v_x <= x0 + r and x0 - r <= v_x + v_s)
          or ((low_x <= 1.0 and 1.0 <= high_x) or (low_x <= 0.0 and 0.0 <= high_x)
              or (0.0 <= low_x and high_x <= 1.0)))
     and ((yv == 0.0 and v_y <= y0 + r and y0 - r <= v_y + v_s)
          or ((low_y <= 1.0 and 1.0 <= high_y) or (low_y <= 0.0 and 0.0 <= high_y)
              or (0.0 <= low_y and high_y <= 1.0)))
end

local function truncate(x)
  if x < 0 then return math.ceil(x) end
  return math.floor(x)
end

local function voxel_hash(position)
  local x = GOOD_VOXEL_SIZE * truncate(position.x / GOOD_VOXEL_SIZE)
  local y = GOOD_VOXEL_SIZE * truncate(position.y / GOOD_VOXEL_SIZE)
  if position.x < 0 then x = x - GOOD_VOXEL_SIZE end
  if position.y < 0 then y = y - GOOD_VOXEL_SIZE end
  return {x, y}
end

local function recurse(voxel_map, seen, voxel, motion)
  if not is_in_voxel(voxel, motion) then return end
  if seen:put(voxel, true) then return end
  local motions = voxel_map:get(voxel)
  if motions == nil then
    motions = {}
    voxel_map:put(voxel, motions)
  end
  motions[#motions + 1] = motion
  local x, y, s = voxel[1], voxel[2], GOOD_VOXEL_SIZE
  recurse(voxel_map, seen, {x - s, y}, motion)
  recurse(voxel_map, seen, {x + s, y}, motion)
  recurse(voxel_map, seen, {x, y - s}, motion)
  recurse(voxel_map, seen, {x, y + s}, motion)
  recurse(voxel_map, seen, {x - s, y - s}, motion)
  recurse(voxel_map, seen, {x - s, y + s}, motion)
  recurse(voxel_map, seen, {x + s, y - s}, motion)
  recurse(voxel_map, seen, {x + s, y + s}, motion)
end

local function reduce_collision_set(motions)
  local voxel_map = RedBlackTree.new(compare_voxels)
  for _, motion in ipairs(motions) do
    recurse(voxel_map, RedBlackTree.new(compare_voxels), voxel_hash(motion.pos_one), motion)
  end
  local result = {}
  voxel_map:for_each(function(_, v)
    if #v > 1 then result[#result + 1] = v end
  end)
  return result
end

local CollisionDetector = {}
CollisionDetector.__index = CollisionDetector

function CollisionDetector.new()
  return setmetatable({state = RedBlackTree.new(compare_numbers)}, CollisionDetector)
end

function CollisionDetector:handle_new_frame(frame)
  local motions = {}
  local seen = RedBlackTree.new(compare_numbers)
  for _, aircraft in ipairs(frame) do
    local old_position = self.state:put(aircraft.callsign, aircraft.position)
    seen:put(aircraft.callsign, true)
    -- A new aircraft counts as standing still.
    if old_position == nil then old_position = aircraft.position end
    motions[#motions + 1] = Motion.new(aircraft.callsign, old_position, aircraft.position)
  end
  -- Aircraft no longer present leave the state.
  local to_remove = {}
  self.state:for_each(function(k, _)
    if not seen:get(k) then to_remove[#to_remove + 1] = k end
  end)
  for _, k in ipairs(to_remove) do self.state:remove(k) end
  local collisions = {}
  for _, reduced in ipairs(reduce_collision_set(motions)) do
    for i = 1, #reduced do
      local motion1 = reduced[i]
      for j = i + 1, #reduced do
        local motion2 = reduced[j]
        local collision = motion1:find_intersection(motion2)
        if collision ~= nil then
          collisions[#collisions + 1] = {motion1.callsign, motion2.callsign, collision}
        end
      end
    end
  end
  return collisions
end

function run(n)
  local detector = CollisionDetector.new()
  local collisions = 0
  for i = 0, 199 do
    local time = i / 10.0
    collisions = collisions + #detector:handle_new_frame(simulate(n, time))
  end
  return collisions
end
