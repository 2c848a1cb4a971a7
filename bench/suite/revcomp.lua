-- reverse-complement, the Benchmarks Game program (see revcomp.py).

local WIDTH = 60

local COMPLEMENT = {}
do
  local from = "ACGTUMRWSYKVHDBNacgtumrwsykvhdbn"
  local to = "TGCAAKYWSRMBDHVNTGCAAKYWSRMBDHVN"
  for i = 1, #from do COMPLEMENT[from:sub(i, i)] = to:sub(i, i) end
end

local function records(text)
  local out = {}
  for line in text:gmatch("[^\n]+") do
    if line:sub(1, 1) == ">" then
      out[#out + 1] = {line, {}}
    else
      local body = out[#out][2]
      body[#body + 1] = line
    end
  end
  return out
end

function run(n, text)
  local out = {}
  for _, record in ipairs(records(text)) do
    local seq = table.concat(record[2]):reverse():gsub(".", COMPLEMENT)
    out[#out + 1] = record[1]
    for i = 1, #seq, WIDTH do
      out[#out + 1] = seq:sub(i, i + WIDTH - 1)
    end
  end
  return table.concat(out, "\n") .. "\n"
end
