# Lists the calls that the package's R code makes to the package's own
# exported functions (and the S3 methods of its generics reached by a call
# to the generic on the package's objects are not counted: a generic is
# base R's). Run by hand from the package's root:
#   Rscript tools/internal-calls.R [R/file.R ...]
# With files given, only those are read. Argument defaults (formals) are
# reported separately: a default such as `wt = quad_weights(t)` is part of
# the exported function's interface, evaluated in the caller's frame.
ns <- readLines("NAMESPACE")
exported <- sub("^export\\((.*)\\)$", "\\1", grep("^export\\(", ns, value = TRUE))
exported <- gsub("\"", "", exported)
files <- commandArgs(trailingOnly = TRUE)
if (!length(files)) files <- list.files("R", pattern = "\\.R$", full.names = TRUE)
found <- list()
for (f in files) {
  exprs <- parse(f, keep.source = TRUE)
  data <- utils::getParseData(exprs)
  calls <- data[data$token == "SYMBOL_FUNCTION_CALL" & data$text %in% exported, ]
  if (!nrow(calls)) next
  # The function each call sits in: the top-level assignment around it.
  top <- data[data$parent == 0 & data$token == "expr", ]
  for (j in seq_len(nrow(calls))) {
    line <- calls$line1[j]
    owner <- top[top$line1 <= line & top$line2 >= line, ]
    name <- if (nrow(owner)) {
      txt <- utils::getParseText(data, owner$id[1L])
      sub("^\\s*([A-Za-z0-9._]+)\\s*<-.*$", "\\1", strsplit(txt, "\n")[[1L]][1L])
    } else "?"
    # In the formals (before the body's opening brace) or in the body?
    def <- if (nrow(owner)) owner$line1[1L] else line
    braces <- data[data$token == "'{'" & data$line1 >= def, ]
    before <- !is.na(braces$line1[1L]) &&
      (line < braces$line1[1L] || (line == braces$line1[1L] && calls$col1[j] < braces$col1[1L]))
    where <- if (before) "default" else "body"
    found[[length(found) + 1L]] <- data.frame(file = f, line = line, in_function = name,
                                              calls = calls$text[j], where = where)
  }
}
out <- if (length(found)) do.call(rbind, found) else
  data.frame(file = character(), line = integer(), in_function = character(), calls = character(),
             where = character())
out <- out[out$in_function != out$calls, ]
print(out, row.names = FALSE)
cat(sprintf("%d calls to exported functions in bodies, %d in argument defaults\n",
            sum(out$where == "body"), sum(out$where == "default")))

# Which file calls functions defined in which (a pair listed both ways is a
# two-way dependency).
defs <- list()
for (f in list.files("R", pattern = "\\.R$", full.names = TRUE)) {
  d <- utils::getParseData(parse(f, keep.source = TRUE))
  assigned <- d$text[d$token == "SYMBOL" & d$parent %in% d$parent[d$token == "LEFT_ASSIGN"]]
  top <- d[d$parent == 0, ]
  names_top <- vapply(top$id, function(id) {
    txt <- utils::getParseText(d, id)
    sub("^\\s*`?([A-Za-z0-9._]+)`?\\s*<-.*$", "\\1", strsplit(txt, "\n")[[1L]][1L])
  }, "")
  defs[[f]] <- unique(names_top[grepl("function\\s*\\(", vapply(top$id, function(id)
    substr(utils::getParseText(d, id), 1, 400), ""))])
}
owner <- stack(defs)
edges <- NULL
for (f in files) {
  d <- utils::getParseData(parse(f, keep.source = TRUE))
  used <- unique(d$text[d$token %in% c("SYMBOL_FUNCTION_CALL", "SYMBOL")])
  to <- unique(as.character(owner$ind[owner$values %in% used]))
  to <- setdiff(to, f)
  if (length(to)) edges <- rbind(edges, data.frame(from = f, to = to))
}
if (!is.null(edges)) {
  key <- paste(edges$from, edges$to)
  back <- paste(edges$to, edges$from)
  cat("\nfiles whose functions each file calls:\n")
  for (f in unique(edges$from)) cat(sprintf("  %s -> %s\n", f, paste(edges$to[edges$from == f], collapse = ", ")))
  both <- edges[back %in% key, ]
  cat(sprintf("two-way dependencies among these: %s\n",
              if (nrow(both)) paste(unique(apply(both, 1, function(e) paste(sort(e), collapse = " <-> "))), collapse = "; ") else "none"))
}
