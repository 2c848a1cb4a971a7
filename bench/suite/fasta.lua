-- fasta, the Benchmarks Game program (see fasta.py).

local ALU =
  "GGCCGGGCGCGGTGGCTCACGCCTGTAATCCCAGCACTTTGG" ..
  "GAGGCCGAGGCGGGCGGATCACCTGAGGTCAGGAGTTCGAGA" ..
  "CCAGCCTGGCCAACATGGTGAAACCCCGTCTCTACTAAAAAT" ..
  "ACAAAAATTAGCCGGGCGTGGTGGCGCGCGCCTGTAATCCCA" ..
  "GCTACTCGGGAGGCTGAGGCAGGAGAATCGCTTGAACCCGGG" ..
  "AGGCGGAGGTTGCAGTGAGCCGAGATCGCGCCACTGCACTCC" ..
  "AGCCTGGGCGACAGAGCGAGACTCCGTCTCAAAAA"

local IUB = {
  {"a", 0.27}, {"c", 0.12}, {"g", 0.12}, {"t", 0.27},
  {"B", 0.02}, {"D", 0.02}, {"H", 0.02}, {"K", 0.02}, {"M", 0.02}, {"N", 0.02},
  {"R", 0.02}, {"S", 0.02}, {"V", 0.02}, {"W", 0.02}, {"Y", 0.02},
}

local HOMO_SAPIENS = {
  {"a", 0.3029549426680}, {"c", 0.1979883004921},
  {"g", 0.1975473066391}, {"t", 0.3015094502008},
}

local IM, IA, IC = 139968, 3877, 29573
local WIDTH = 60

local seed = 42

local function gen_random(limit)
  seed = (seed * IA + IC) % IM
  return limit * seed / IM
end

local function cumulative(tbl)
  local total, out = 0.0, {}
  for i, entry in ipairs(tbl) do
    total = total + entry[2]
    out[i] = {entry[1], total}
  end
  return out
end

local function pick(tbl, r)
  for _, entry in ipairs(tbl) do
    if r < entry[2] then return entry[1] end
  end
  return tbl[#tbl][1]
end

local function repeat_lines(src, n, lines)
  local r = #src
  local s = src .. src
  local i = 0
  while n > 0 do
    local k = math.min(WIDTH, n)
    lines[#lines + 1] = s:sub(i + 1, i + k)
    i = (i + k) % r
    n = n - k
  end
end

local function random_lines(tbl, n, lines)
  tbl = cumulative(tbl)
  local chars = {}
  while n > 0 do
    local k = math.min(WIDTH, n)
    for j = 1, k do chars[j] = pick(tbl, gen_random(1.0)) end
    lines[#lines + 1] = table.concat(chars, "", 1, k)
    n = n - k
  end
end

function run(n)
  seed = 42
  local lines = {">ONE Homo sapiens alu"}
  repeat_lines(ALU, 2 * n, lines)
  lines[#lines + 1] = ">TWO IUB ambiguity codes"
  random_lines(IUB, 3 * n, lines)
  lines[#lines + 1] = ">THREE Homo sapiens frequency"
  random_lines(HOMO_SAPIENS, 5 * n, lines)
  return table.concat(lines, "\n") .. "\n"
end
