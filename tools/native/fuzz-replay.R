# Replays one saved fuzz call in this process and prints what it returned.
# Usage: Rscript tools/native/fuzz-replay.R failure-000123.rds   (vekra on R_LIBS)
spec <- readRDS(commandArgs(trailingOnly = TRUE)[1])
suppressMessages(library(vekra))
cat(spec$iface, spec$name, "[", spec$kind, "]\n")
str(spec$args, vec.len = 4)
v <- switch(spec$iface,
  ".C" = do.call(.C, c(list(spec$name), spec$args, list(NAOK = TRUE, PACKAGE = "vekra"))),
  ".Call" = do.call(.Call, c(list(spec$name), spec$args, list(PACKAGE = "vekra"))),
  "R" = do.call(getExportedValue("vekra", spec$name), spec$args))
str(v, vec.len = 4)
