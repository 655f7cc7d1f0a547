# The package in processes other than a plain R session, each case in a
# child R process under a timeout (helper-processes.R): children of fork()
# after the parent has used threads.

test_that("children of fork() run on one thread with the same bits, after the parent used threads", {
  skip_without_timeout()
  # The parent opens a parallel region first (a twin asked for 4 threads
  # whatever the machine); GNU libgomp's threads do not survive a fork, and
  # a child that opened one after that used to wait for ever. In each child
  # the twin asked for 4 threads, the R function at the parent's count and
  # vekra_threads() after vekra_threads(4) must all be single-threaded.
  setup <- c(
    "x <- seq(-8, 8, length.out = 2^20)",
    "ref <- .Call('HuberWeight', x, PACKAGE = 'vekra')",
    "stopifnot(identical(.Call('HuberWeight_threads', x, 4L, PACKAGE = 'vekra'), ref))",
    "before <- vekra_threads()",
    "in_child <- function(i) {",
    "  twin <- identical(.Call('HuberWeight_threads', x, 4L, PACKAGE = 'vekra'), ref)",
    "  fun <- identical(huber_weights_standardized(x), ref)",
    "  vekra_threads(4L)",
    "  c(twin = twin, fun = fun, one = vekra_threads() == 1L)",
    "}",
    "report <- function(res) cat('children', all(unlist(res)), length(unlist(res)), '\\n')")
  routes <- list(
    mclapply = "report(parallel::mclapply(1:2, in_child, mc.cores = 2))",
    mcparallel = "report(parallel::mccollect(list(parallel::mcparallel(in_child(1)), parallel::mcparallel(in_child(2)))))",
    fork_cluster = c("cl <- parallel::makeCluster(2, type = 'FORK')",
                     "report(parallel::clusterApply(cl, 1:2, in_child))",
                     "parallel::stopCluster(cl)"),
    # the fit's block routines thread in the workers: 10000 columns of 60
    # rows each, at the parent's count (at most 4)
    fit_with_fork_cluster = c(
      "vekra_threads(min(4L, before)); before <- vekra_threads()",
      "set.seed(3); Y <- matrix(stats::rnorm(60 * 20000), 60); g <- rep(1:3, 20)",
      "whole <- fit_group_effects(Y, g)",
      "cl <- parallel::makeCluster(2, type = 'FORK')",
      "split <- fit_group_effects(Y, g, cl = cl)",
      "parallel::stopCluster(cl)",
      "same <- vapply(c('effects', 'se', 'df', 'means', 'F', 'p.value'), function(f) identical(split[[f]], whole[[f]]), NA)",
      "report(same)"))
  sizes <- c(mclapply = 6L, mcparallel = 6L, fork_cluster = 6L, fit_with_fork_cluster = 6L)
  for (route in names(routes)) {
    res <- limited_child(c(setup, routes[[route]],
                           "cat('parent', identical(vekra_threads(), before), '\\n')"))
    out <- paste(res$output, collapse = "\n")
    expect_identical(res$status, 0L, label = sprintf("%s: the child's exit status (124: timed out)\n%s", route, out))
    expect_match(out, sprintf("children TRUE %d", sizes[[route]]), fixed = TRUE, label = route)
    expect_match(out, "parent TRUE", fixed = TRUE, label = route)
  }
})
