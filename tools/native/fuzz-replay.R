# Replays one saved fuzz call in this process and prints what it returned.
# Usage: Rscript tools/native/fuzz-replay.R failure-000123.rds   (vekra on R_LIBS)
planned <- readRDS(commandArgs(trailingOnly = TRUE)[1])
suppressMessages(library(vekra))
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(here, "..", "..", "tests", "testthat", "helper-calls.R"))  # invoke_entry()
cat(planned$iface, planned$name, "[", planned$kind, "]\n")
str(planned$args, vec.len = 4)
str(invoke_entry(planned), vec.len = 4)
