-- k-nucleotide, the Benchmarks Game program (see knucleotide.py).

local QUERIES = {"GGT", "GGTA", "GGTATT", "GGTATTTTAATT", "GGTATTTTAATTTATAGT"}

local function sequence(text)
  local parts, inside = {}, false
  for line in text:gmatch("[^\n]+") do
    if inside then
      if line:sub(1, 1) == ">" then break end
      parts[#parts + 1] = line
    elseif line:sub(1, 6) == ">THREE" then
      inside = true
    end
  end
  return table.concat(parts):upper()
end

local function kmer_counts(seq, k)
  local counts = {}
  for i = 1, #seq - k + 1 do
    local kmer = seq:sub(i, i + k - 1)
    counts[kmer] = (counts[kmer] or 0) + 1
  end
  return counts
end

function run(n, text)
  local seq = sequence(text)
  local counts = {}
  for _, query in ipairs(QUERIES) do
    counts[#counts + 1] = (kmer_counts(seq, #query)[query] or 0) .. "\t" .. query
  end
  return {kmer_counts(seq, 1), kmer_counts(seq, 2), counts}
end
