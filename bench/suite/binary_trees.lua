-- binary-trees, the Benchmarks Game program (see binary_trees.py).

local MIN_DEPTH = 4

local function make(depth)
  if depth == 0 then return {} end
  depth = depth - 1
  return {make(depth), make(depth)}
end

local function check(tree)
  local left, right = tree[1], tree[2]
  if not left then return 1 end
  return 1 + check(left) + check(right)
end

function run(n)
  local max_depth = math.max(MIN_DEPTH + 2, n)
  local stretch = max_depth + 1
  local out = {"stretch tree of depth " .. stretch .. "\t check: " .. check(make(stretch))}
  local long_lived = make(max_depth)
  for depth = MIN_DEPTH, max_depth, 2 do
    local iterations = 1 << (max_depth - depth + MIN_DEPTH)
    local total = 0
    for _ = 1, iterations do total = total + check(make(depth)) end
    out[#out + 1] = iterations .. "\t trees of depth " .. depth .. "\t check: " .. total
  end
  out[#out + 1] = "long lived tree of depth " .. max_depth .. "\t check: " .. check(long_lived)
  return out
end
