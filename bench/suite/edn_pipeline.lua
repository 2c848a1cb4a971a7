-- edn_pipeline, a parse_edn -> transform -> Python pipeline (see edn_pipeline.py).

local function order_total(order)
  local total = 0
  for _, item in ipairs(order.items) do total = total + item.qty * item.price end
  for _, tag in ipairs(order.tags) do
    if tag == "gift" then return total - 500 end
  end
  return total
end

function run(n, orders)
  local by_user = {}
  for _, order in ipairs(orders) do
    if order.status ~= "void" then
      local group = by_user[order.user]
      if not group then
        group = {}
        by_user[order.user] = group
      end
      group[#group + 1] = order
    end
  end
  local summary = {}
  for user, group in pairs(by_user) do
    local sum, largest = 0, nil
    for _, order in ipairs(group) do
      local total = order_total(order)
      sum = sum + total
      if largest == nil or total > largest then largest = total end
    end
    summary[user] = {#group, sum, largest}
  end
  return summary
end
