# The package in processes other than a plain R session, each case in a
# child R process under a timeout (helper-processes.R): children of fork()
# after the parent has used threads, and thread counts the process cannot
# start.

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
    "stopifnot(identical(.Call('HuberWeight_call', x, 4L, PACKAGE = 'vekra'), ref))",
    "before <- vekra_threads()",
    "in_child <- function(i) {",
    "  twin <- identical(.Call('HuberWeight_call', x, 4L, PACKAGE = 'vekra'), ref)",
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
      "report(same)"),
    # the one-pass many-response fit, the random-groups fits of 3000
    # features and the information matrix's team (20000 x 40: above its
    # grain) thread in the parent, then run in the children
    feature_fits_in_children = c(
      "vekra_threads(min(4L, before)); before <- vekra_threads()",
      "set.seed(4); Y <- matrix(stats::rnorm(24 * 3000), 24); g <- rep(1:4, 6)",
      "X <- matrix(stats::rnorm(20000 * 40), 20000); w <- stats::runif(20000) + 0.5; r <- stats::rnorm(20000)",
      "ref <- list(fit_group_effects(Y, g)$p.value, fit_random_groups(Y, g = g)$mu, variance_information(X, w, r))",
      "fits <- function(i) c(identical(fit_group_effects(Y, g)$p.value, ref[[1]]), identical(fit_random_groups(Y, g = g)$mu, ref[[2]]), identical(variance_information(X, w, r), ref[[3]]))",
      "report(parallel::mclapply(1:2, fits, mc.cores = 2))"))
  sizes <- c(mclapply = 6L, mcparallel = 6L, fork_cluster = 6L, fit_with_fork_cluster = 6L,
             feature_fits_in_children = 6L)
  for (route in names(routes)) {
    res <- limited_child(c(setup, routes[[route]],
                           "cat('parent', identical(vekra_threads(), before), '\\n')"))
    out <- paste(res$output, collapse = "\n")
    expect_identical(res$status, 0L, label = sprintf("%s: the child's exit status (124: timed out)\n%s", route, out))
    expect_match(out, sprintf("children TRUE %d", sizes[[route]]), fixed = TRUE, label = route)
    expect_match(out, "parent TRUE", fixed = TRUE, label = route)
  }
})

test_that("a thread count the process cannot start is lowered, never ending R", {
  skip_without_timeout()
  # libgomp ends the process ("Thread creation failed") when it cannot start
  # a thread: 255 threads of 8 MB stacks in 1.2 GB of address space, or
  # threads of 512 MB stacks (OMP_STACKSIZE, or GOMP_STACKSIZE in kB), set
  # by vekra_threads(256) or at the default count. 2^23 elements let an
  # element-wise twin use 256 threads; the R function runs after its result
  # is allocated, and the twin after the R function's threads. The stack
  # limit of 8 MB is the default threads' stack.
  limits <- list(address_space = 1200000, stack = 8192)
  # (a sanitizer's runtime, for one, reserves more address space than that)
  alone <- do.call(limited_child, c(list("cat('started\\n')"), limits))
  skip_if(!any(alone$output == "started"), "R does not start in 1.2 GB of address space here")
  code <- function(set) c(
    "x <- seq(-8, 8, length.out = 2^23)",
    "ref <- .Call('HuberWeight', x, PACKAGE = 'vekra')",
    if (!is.null(set)) sprintf("vekra_threads(%dL)", set),
    "n <- vekra_threads()",
    "fun <- identical(huber_weights_standardized(x), ref)",
    "twin <- identical(.Call('HuberWeight_call', x, 256L, PACKAGE = 'vekra'), ref)",
    "cat('result', fun, twin, n, vekra_threads(), '\\n')")
  # most: the count vekra_threads(n) may keep (below 256 threads of 8 MB,
  # one or two of 512 MB); NULL leaves the default, which is not tried
  cases <- list(
    list(env = c(OMP_NUM_THREADS = "1000"), set = 256L, most = 255L),
    list(env = c(OMP_STACKSIZE = "512M"), set = NULL),
    list(env = c(OMP_STACKSIZE = " 512 m "), set = 256L, most = 2L),
    list(env = c(GOMP_STACKSIZE = "524288"), set = 256L, most = 2L),
    list(env = c(OMP_STACKSIZE = "512M", OMP_NUM_THREADS = "300"), set = NULL))
  for (case in cases) {
    lab <- paste(paste(names(case$env), case$env, collapse = ", "), "vekra_threads", format(case$set))
    res <- do.call(limited_child, c(list(code(case$set), env = case$env), limits))
    out <- paste(res$output, collapse = "\n")
    expect_identical(res$status, 0L, label = sprintf("%s: the child's exit status\n%s", lab, out))
    got <- regmatches(out, regexec("result (TRUE|FALSE) (TRUE|FALSE) ([0-9]+) ([0-9]+)", out))[[1]]
    expect_identical(got[2:3], c("TRUE", "TRUE"), label = lab)
    expect_identical(got[4], got[5], label = lab)
    if (!is.null(case$set)) expect_true(as.integer(got[4]) %in% seq_len(case$most), label = lab)
  }
})
