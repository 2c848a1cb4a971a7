-- Havlak, the Are We Fast Yet macro benchmark: loop recognition in a generated control-flow
-- graph with Havlak's algorithm. Blocks, loops and union-find nodes are tables with
-- metatables; sets are tables of keys. run(n) answers the number of loops and of basic blocks
-- after n dummy passes and 1 + n passes over the big graph (see havlak.py).

local PAR_LOOPS, PPAR_LOOPS, PPPAR_LOOPS = 10, 10, 5
local UNVISITED = 2147483647
local MAX_NON_BACK_PREDS = 32 * 1024
local BB_TOP, BB_NONHEADER, BB_REDUCIBLE, BB_SELF, BB_IRREDUCIBLE, BB_DEAD = 0, 1, 2, 3, 4, 5

local ControlFlowGraph = {}
ControlFlowGraph.__index = ControlFlowGraph

function ControlFlowGraph.new()
  return setmetatable({blocks = {}, num_nodes = 0, start = nil}, ControlFlowGraph)
end

function ControlFlowGraph:create_node(name)
  local node = self.blocks[name]
  if node == nil then
    node = {name = name, in_edges = {}, out_edges = {}}
    self.blocks[name] = node
    self.num_nodes = self.num_nodes + 1
    if self.num_nodes == 1 then self.start = node end
  end
  return node
end

function ControlFlowGraph:add_edge(from_name, to_name)
  local source = self:create_node(from_name)
  local target = self:create_node(to_name)
  source.out_edges[#source.out_edges + 1] = target
  target.in_edges[#target.in_edges + 1] = source
end

local SimpleLoop = {}
SimpleLoop.__index = SimpleLoop

function SimpleLoop.new(header, reducible)
  local loop = setmetatable({counter = 0, depth_level = 0, parent = nil, is_root = false,
                             nesting_level = 0, header = header, reducible = reducible,
                             blocks = {}, children = {}}, SimpleLoop)
  if header ~= nil then loop.blocks[header] = true end
  return loop
end

function SimpleLoop:set_parent(parent)
  self.parent = parent
  parent.children[self] = true
end

function SimpleLoop:set_nesting_level(level)
  self.nesting_level = level
  if level == 0 then self.is_root = true end
end

local LoopStructureGraph = {}
LoopStructureGraph.__index = LoopStructureGraph

function LoopStructureGraph.new()
  local root = SimpleLoop.new(nil, false)
  root:set_nesting_level(0)
  return setmetatable({root = root, loops = {root}}, LoopStructureGraph)
end

function LoopStructureGraph:create_new_loop(header, reducible)
  local loop = SimpleLoop.new(header, reducible)
  loop.counter = #self.loops
  self.loops[#self.loops + 1] = loop
  return loop
end

function LoopStructureGraph:calculate_nesting_level_rec(loop, depth)
  loop.depth_level = depth
  for child in pairs(loop.children) do
    self:calculate_nesting_level_rec(child, depth + 1)
    loop:set_nesting_level(math.max(loop.nesting_level, 1 + child.nesting_level))
  end
end

function LoopStructureGraph:calculate_nesting_level()
  for _, loop in ipairs(self.loops) do
    if not loop.is_root and loop.parent == nil then loop:set_parent(self.root) end
  end
  self:calculate_nesting_level_rec(self.root, 0)
end

local UnionFindNode = {}
UnionFindNode.__index = UnionFindNode

function UnionFindNode.new(block, dfs_number)
  local node = setmetatable({block = block, dfs_number = dfs_number, loop = nil}, UnionFindNode)
  node.parent = node
  return node
end

function UnionFindNode:find_set()
  local path = {}
  local node = self
  while node ~= node.parent do
    if node.parent ~= node.parent.parent then path[#path + 1] = node end
    node = node.parent
  end
  -- Path compression: everything met now points at the representative.
  for _, n in ipairs(path) do n.parent = node end
  return node
end

function UnionFindNode:union(other)
  self.parent = other
end

local HavlakLoopFinder = {}
HavlakLoopFinder.__index = HavlakLoopFinder

function HavlakLoopFinder.new(cfg, lsg)
  return setmetatable({cfg = cfg, lsg = lsg, number = {}, nodes = {}, last = {}},
                      HavlakLoopFinder)
end

-- dfs numbers count from 0 as in the original; the arrays are indexed by number + 1.
function HavlakLoopFinder:is_ancestor(w, v)
  return w <= v and v <= self.last[w + 1]
end

function HavlakLoopFinder:do_dfs(block, current)
  self.nodes[current + 1] = UnionFindNode.new(block, current)
  self.number[block] = current
  local last_id = current
  for _, target in ipairs(block.out_edges) do
    if self.number[target] == UNVISITED then last_id = self:do_dfs(target, last_id + 1) end
  end
  self.last[current + 1] = last_id
  return last_id
end

local function contains(list, x)
  for i = 1, #list do
    if list[i] == x then return true end
  end
  return false
end

function HavlakLoopFinder:find_loops()
  local cfg = self.cfg
  if cfg.start == nil then return end
  local size = cfg.num_nodes
  local number, nodes = self.number, self.nodes
  for _, block in pairs(cfg.blocks) do number[block] = UNVISITED end
  self:do_dfs(cfg.start, 0)

  -- Sort each block's predecessors into back edges (from a descendant) and the others.
  local non_back_preds, back_preds, header, kind = {}, {}, {}, {}
  for w = 0, size - 1 do
    non_back_preds[w + 1] = {}
    back_preds[w + 1] = {}
    header[w + 1] = 0
    kind[w + 1] = BB_NONHEADER
  end
  for w = 0, size - 1 do
    local node_w = nodes[w + 1]
    if node_w == nil then
      kind[w + 1] = BB_DEAD
    else
      for _, pred in ipairs(node_w.block.in_edges) do
        local v = number[pred]
        if v ~= UNVISITED then
          if self:is_ancestor(w, v) then
            local preds = back_preds[w + 1]
            preds[#preds + 1] = v
          else
            non_back_preds[w + 1][v] = true
          end
        end
      end
    end
  end

  -- From the innermost candidate headers outwards, collapse each loop's body onto its header.
  for w = size - 1, 0, -1 do
    local node_w = nodes[w + 1]
    if node_w ~= nil then
      local node_pool = {}
      for _, v in ipairs(back_preds[w + 1]) do
        if v ~= w then
          node_pool[#node_pool + 1] = nodes[v + 1]:find_set()
        else
          kind[w + 1] = BB_SELF
        end
      end
      local work_list = {}
      for i, x in ipairs(node_pool) do work_list[i] = x end
      if #node_pool > 0 then kind[w + 1] = BB_REDUCIBLE end
      while #work_list > 0 do
        local x = table.remove(work_list, 1)
        local preds = non_back_preds[x.dfs_number + 1]
        local count = 0
        for _ in pairs(preds) do count = count + 1 end
        if count > MAX_NON_BACK_PREDS then return end
        for v in pairs(preds) do
          local ydash = nodes[v + 1]:find_set()
          if not self:is_ancestor(w, ydash.dfs_number) then
            kind[w + 1] = BB_IRREDUCIBLE
            non_back_preds[w + 1][ydash.dfs_number] = true
          elseif ydash.dfs_number ~= w and not contains(node_pool, ydash) then
            work_list[#work_list + 1] = ydash
            node_pool[#node_pool + 1] = ydash
          end
        end
      end
      if #node_pool > 0 or kind[w + 1] == BB_SELF then
        local loop = self.lsg:create_new_loop(node_w.block, kind[w + 1] ~= BB_IRREDUCIBLE)
        node_w.loop = loop
        for _, node in ipairs(node_pool) do
          header[node.dfs_number + 1] = w
          node:union(node_w)
          if node.loop ~= nil then
            node.loop:set_parent(loop)
          else
            loop.blocks[node.block] = true
          end
        end
      end
    end
  end
end

local LoopTesterApp = {}
LoopTesterApp.__index = LoopTesterApp

function LoopTesterApp.new()
  local app = setmetatable({cfg = ControlFlowGraph.new(), lsg = LoopStructureGraph.new()},
                           LoopTesterApp)
  app.cfg:create_node(0)
  return app
end

function LoopTesterApp:build_diamond(start)
  local cfg = self.cfg
  cfg:add_edge(start, start + 1)
  cfg:add_edge(start, start + 2)
  cfg:add_edge(start + 1, start + 3)
  cfg:add_edge(start + 2, start + 3)
  return start + 3
end

function LoopTesterApp:build_connect(start, finish)
  self.cfg:add_edge(start, finish)
end

function LoopTesterApp:build_straight(start, n)
  for i = 0, n - 1 do self:build_connect(start + i, start + i + 1) end
  return start + n
end

function LoopTesterApp:build_base_loop(start)
  local header = self:build_straight(start, 1)
  local diamond1 = self:build_diamond(header)
  local d11 = self:build_straight(diamond1, 1)
  local diamond2 = self:build_diamond(d11)
  local footer = self:build_straight(diamond2, 1)
  self:build_connect(diamond2, d11)
  self:build_connect(diamond1, header)
  self:build_connect(footer, start)
  return self:build_straight(footer, 1)
end

function LoopTesterApp:construct_simple_cfg()
  self.cfg:create_node(0)
  self:build_base_loop(0)
  self.cfg:create_node(1)
  self:build_connect(0, 2)
end

function LoopTesterApp:construct_cfg(par_loops, ppar_loops, pppar_loops)
  local n = 2
  for _ = 1, par_loops do
    self.cfg:create_node(n + 1)
    self:build_connect(2, n + 1)
    n = n + 1
    for _ = 1, ppar_loops do
      local top = n
      n = self:build_straight(n, 1)
      for _ = 1, pppar_loops do n = self:build_base_loop(n) end
      local bottom = self:build_straight(n, 1)
      self:build_connect(n, top)
      n = bottom
    end
    self:build_connect(n, 1)
  end
end

function LoopTesterApp:find_loops(lsg)
  HavlakLoopFinder.new(self.cfg, lsg):find_loops()
end

function LoopTesterApp:main(num_dummy_loops, find_loop_iterations, par_loops, ppar_loops,
                            pppar_loops)
  self:construct_simple_cfg()
  for _ = 1, num_dummy_loops do self:find_loops(self.lsg) end
  self:construct_cfg(par_loops, ppar_loops, pppar_loops)
  self:find_loops(self.lsg)
  for _ = 1, find_loop_iterations do self:find_loops(LoopStructureGraph.new()) end
  self.lsg:calculate_nesting_level()
  return {#self.lsg.loops, self.cfg.num_nodes}
end

function run(n)
  return LoopTesterApp.new():main(n, n, PAR_LOOPS, PPAR_LOOPS, PPPAR_LOOPS)
end
