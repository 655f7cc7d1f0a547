# A long threaded twin stops within about a second of a user interrupt, on
# one thread and on two, and so do the effect variances; each leaves the
# protection stack balanced, and the R session goes on (helper-interrupt.R). tools/native/interrupt.R runs more
# cases with their latencies.

test_that("a long information call stops soon after SIGINT and R carries on", {
  # signals to child processes are left out of R CMD check (and Windows)
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")), "under R CMD check")
  skip_on_os("windows")
  for (threads in 1:2) {
    case <- long_information_call("Hessian_call", threads, rows = 5000L * threads)
    res <- interrupt_child(case$setup, case$call, after = 1)
    expect_true(res$started)
    expect_identical(res$marks[2:3], c("interrupted", "continued TRUE"),
                     label = sprintf("the child's marks at %d threads", threads))
    expect_lt(res$latency, 2)
    expect_identical(grep("imbalance", res$stderr, value = TRUE), character(0))
  }
})

test_that("the effect variances stop soon after SIGINT and R carries on", {
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")), "under R CMD check")
  skip_on_os("windows")
  for (fn in c("effect_variances", "paired_effect_variances")) {
    case <- long_effect_variance_call(fn)
    res <- interrupt_child(case$setup, case$call, after = 1)
    expect_true(res$started)
    expect_identical(res$marks[2:3], c("interrupted", "continued TRUE"),
                     label = sprintf("the child's marks for %s()", fn))
    expect_lt(res$latency, 2)
    expect_identical(grep("imbalance", res$stderr, value = TRUE), character(0))
  }
})
