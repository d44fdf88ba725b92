-- Makes a program's page (docs/programs/PROGRAM.md) a manual page that
-- whatis and apropos can index and that fits 80 columns: the first
-- paragraph, "program - what it does", under NAME; section titles in
-- capitals, as manual pages have them; every table as a list of its rows
-- (a table of long cells is wider than a terminal).

local function stringify(blocks)
  return pandoc.utils.stringify(blocks)
end

-- One row as a list entry: the first cell as the term, the others after it,
-- each with its column's title when the table has more than two columns.
local function rowEntry(headers, row)
  local rest = {}
  for i = 2, #row do
    local cell = stringify(row[i])
    if cell ~= "" then
      if #row > 2 and headers[i] and stringify(headers[i]) ~= "" then
        cell = stringify(headers[i]) .. ": " .. cell
      end
      table.insert(rest, cell)
    end
  end
  local term = {}
  for _, block in ipairs(row[1]) do
    if block.content then
      for _, inline in ipairs(block.content) do table.insert(term, inline) end
    end
  end
  return {term, {pandoc.Plain({pandoc.Str(table.concat(rest, "; "))})}}
end

function Table(tbl)
  local simple = pandoc.utils.to_simple_table(tbl)
  local entries = {}
  for _, row in ipairs(simple.rows) do table.insert(entries, rowEntry(simple.headers, row)) end
  return pandoc.DefinitionList(entries)
end

function Header(header)
  if header.level == 1 then
    return pandoc.Header(1, pandoc.Str(stringify(header.content):upper()), header.attr)
  end
  return header
end

function Pandoc(doc)
  local blocks = {}
  local named = false
  for _, block in ipairs(doc.blocks) do
    if not named and block.t == "Para" then
      table.insert(blocks, pandoc.Header(1, pandoc.Str("NAME")))
      named = true
    elseif block.t == "Header" and block.level == 1 then
      named = true
    end
    table.insert(blocks, block)
  end
  return pandoc.Pandoc(blocks, doc.meta)
end
