# Runs one batch of fuzz calls.
# Usage: Rscript tools/native/fuzz-child.R <batch.rds> <results> <first> <helper-calls.R>
# Before each call it prints "@@BEGIN i" to stderr and after it "@@END i", so
# that the parent can tie a crash, a hang or R's "stack imbalance" message
# (printed to stderr, not raised) to the call that caused it. One line per
# call goes to <results>: index, outcome (value / error / bad-value) and detail.
# A value is bad when it has the wrong shape, when an argument changed during
# the call (arguments are read only; under .C R passes copies), or, for valid
# input, when the same call made again gives other bits.
argv <- commandArgs(trailingOnly = TRUE)
batch <- readRDS(argv[1])
results <- file(argv[2], open = "a")
first <- as.integer(argv[3])
suppressMessages(library(vekra))
source(argv[4])  # invoke_entry()

call_one <- function(spec) {
  if (spec$iface != "self") return(invoke_entry(spec))
  # the driver's self-test: a call that crashes, one that hangs, and one
  # that prints R's imbalance message (to test how it is tied to its call)
  switch(spec$name,
    crash = tools::pskill(Sys.getpid(), 11L),
    hang = Sys.sleep(3600),
    imbalance = {
      cat("Warning: stack imbalance in '.Call', 40 then 41\n", file = stderr())
      TRUE
    })
}

# The shape a returned value must have.
shape_ok <- function(spec, v) {
  if (spec$iface == ".C") return(is.list(v) && length(v) == length(spec$args))
  if (spec$iface %in% c("self", "R")) return(TRUE)
  if (spec$name == "TSbetavar") return(is.list(v) && length(v) == 2 && is.double(v[[1]]))
  is.double(v)
}

for (i in seq.int(first, length(batch))) {
  spec <- batch[[i]]
  cat("@@BEGIN", i, "\n", file = stderr())
  flush(stderr())
  if (spec$iface == "R" && !spec$name %in% getNamespaceExports("vekra")) {
    cat("@@END", i, "\n", file = stderr())
    cat(i, "\t", "skipped", "\t", "not exported by the installed package", "\n", sep = "",
        file = results)
    next
  }
  before <- serialize(spec$args, NULL)
  out <- tryCatch({
    v <- withCallingHandlers(call_one(spec), warning = function(w) invokeRestart("muffleWarning"))
    if (!shape_ok(spec, v)) {
      c("bad-value", paste(class(v), length(v)))
    } else if (!identical(serialize(spec$args, NULL), before)) {
      c("bad-value", "an argument was modified in place")
    } else if (spec$expect == "value" && spec$iface != "self" &&
               !identical(serialize(call_one(spec), NULL), serialize(v, NULL))) {
      c("bad-value", "a second identical call gave other bits")
    } else c("value", "")
  }, error = function(e) c("error", gsub("[\t\n]", " ", conditionMessage(e))))
  cat("@@END", i, "\n", file = stderr())
  flush(stderr())
  cat(i, "\t", out[1], "\t", out[2], "\n", sep = "", file = results)
  flush(results)
}
close(results)
