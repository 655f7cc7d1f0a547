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

call_one <- function(planned) {
  if (planned$iface != "self") return(invoke_entry(planned))
  # the driver's self-test: a call that crashes, one that hangs, and one
  # that prints R's imbalance message (to test how it is tied to its call)
  switch(planned$name,
    crash = tools::pskill(Sys.getpid(), 11L),
    hang = Sys.sleep(3600),
    imbalance = {
      cat("Warning: stack imbalance in '.Call', 40 then 41\n", file = stderr())
      TRUE
    })
}

# The shape a returned value must have.
shape_ok <- function(planned, v) {
  if (planned$iface == ".C") return(is.list(v) && length(v) == length(planned$args))
  if (planned$iface %in% c("self", "R")) return(TRUE)
  if (planned$name %in% c("TSbetavar", "TSbetavar_call")) {
    return(is.list(v) && length(v) == 2 && is.double(v[[1]]))
  }
  # the one-pass fit gives the position of the first value that is not
  # finite in place of its fields
  if (planned$name == "oneway_fit_call" && is.double(v) && length(v) == 1L) return(v >= 0)
  if (planned$name %in% c("ymean1_call", "bmean_call", "Anovabmean_call", "Wbmean_call",
                          "oneway_summaries_call", "oneway_stats_call", "oneway_fit_call",
                          "oneway_parts_call")) {
    return(is.list(v) && is.double(v[[1]]))
  }
  if (planned$name %in% c("vekra_max_threads", "vekra_thread_room", "vekra_threads_in_use",
                          "vekra_thread_limit")) {
    return(is.integer(v) && length(v) == 1L && v >= 1L)
  }
  if (planned$name == "vekra_init") return(is.logical(v) && length(v) == 1L && !is.na(v))
  is.double(v)
}

for (i in seq.int(first, length(batch))) {
  planned <- batch[[i]]
  cat("@@BEGIN", i, "\n", file = stderr())
  flush(stderr())
  if (planned$iface == "R" && !planned$name %in% getNamespaceExports("vekra")) {
    cat("@@END", i, "\n", file = stderr())
    cat(i, "\t", "skipped", "\t", "not exported by the installed package", "\n", sep = "",
        file = results)
    next
  }
  before <- serialize(planned$args, NULL)
  out <- tryCatch({
    v <- withCallingHandlers(call_one(planned), warning = function(w) invokeRestart("muffleWarning"))
    if (!shape_ok(planned, v)) {
      c("bad-value", paste(class(v), length(v)))
    } else if (!identical(serialize(planned$args, NULL), before)) {
      c("bad-value", "an argument was modified in place")
    } else if (planned$expect == "value" && planned$iface != "self" &&
               !identical(serialize(call_one(planned), NULL), serialize(v, NULL))) {
      c("bad-value", "a second identical call gave other bits")
    } else c("value", "")
  }, error = function(e) c("error", gsub("[\t\n]", " ", conditionMessage(e))))
  cat("@@END", i, "\n", file = stderr())
  flush(stderr())
  cat(i, "\t", out[1], "\t", out[2], "\n", sep = "", file = results)
  flush(results)
}
close(results)
