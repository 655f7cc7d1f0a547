# The protection stack after every .Call entry point, from the table of
# helper-calls.R. R prints "stack imbalance" to stderr when a .Call returns
# with the stack at another depth than it found it, and raises nothing, so
# the calls run in a child R process whose output is searched.

test_that("the table holds every entry point the package resolves", {
  ns <- asNamespace("vekra")
  symbols <- Filter(function(x) inherits(x, "NativeSymbolInfo"), mget(ls(ns, all.names = TRUE), ns))
  resolved <- vapply(symbols, function(s) s$name, "")
  native <- vapply(Filter(function(e) e$iface != "R", entry_table), function(e) e$name, "")
  library_entries <- c("ymean", "ymean1", "sumweight", "w2", "Wymean", "Yresid", "resid",
                       "fittedvalue", "Wyresid", "Anovamean", "UAnovamean", "bmean", "Wbmean",
                       "Bresid", "Anovabmean", "UAnovabmean", "Huber", "HuberWeight",
                       "TukeyWeight", "Huberscale", "Tukeyscale", "Robustobj", "Robustvar",
                       "score", "Hessian", "scoreR", "HessianR", "betavar", "Rbetavar", "TSbetavar")
  expect_true(all(library_entries %in% resolved))
  expect_setequal(native, resolved)
})

# The typical and ALTREP calls and the failing ones are repeated 200 times;
# the larger sizes run once (an unbalanced return prints at every call, and
# the effect variances of 4200 groups take tens of milliseconds).
test_that("no .Call entry point leaves the protection stack unbalanced", {
  out <- child_output(c(
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-calls.R")))),
    "all <- representative_calls()",
    "calls <- Filter(function(call) call$iface == '.Call', all)",
    "failing <- failing_calls(all)",
    "repeated <- grepl('_(typical|sequence)$', names(calls))",
    "for (call in calls[!repeated]) invoke_entry(call)",
    "errors <- 0",
    "for (i in 1:200) {",
    "  for (call in calls[repeated]) invoke_entry(call)",
    "  for (call in failing) errors <- errors + tryCatch({invoke_entry(call); 0}, error = function(e) 1)",
    "}",
    "cat(length(unique(vapply(calls, function(call) call$name, ''))), 'entry points,', errors, 'errors\\n')"
  ))
  dot_call <- sum(vapply(entry_table, function(e) e$iface == ".Call", NA))
  expect_match(out, sprintf("%d entry points, %d errors", dot_call, 200 * length(failing_changes)),
               fixed = TRUE)
  imbalances <- grep("imbalance", strsplit(out, "\n")[[1]], value = TRUE)
  expect_identical(head(imbalances, 3), character(0))
})
