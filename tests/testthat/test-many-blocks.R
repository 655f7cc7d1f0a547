# Many-response fits by blocks of features: a DelayedMatrix (HDF5-backed)
# read block by block, a SummarizedExperiment's assay, and BiocParallel
# workers; every form gives the bits of the fit of the matrix in memory.

fit_fields <- c("effects", "se", "df", "means", "sigma2", "var_means", "welch_var", "rss",
                "grand_mean", "grand_se", "grand_df", "weights_var", "F", "df1", "df2",
                "p.value", "flat", "iterations", "converged", "status")

expect_same_fit <- function(a, b, label) {
  for (f in fit_fields) {
    expect_identical(a[[f]], b[[f]], label = paste(label, f))
    if (is.double(a[[f]])) expect_bits(a[[f]], b[[f]], label = paste(label, f))
  }
}

block_data <- function(p = 230, seed = 3) {
  set.seed(seed)
  g <- factor(rep(c("ctrl", "a", "b"), times = c(4, 5, 3)))
  X <- matrix(rnorm(p * 12) * 10^sample(-3:3, p, TRUE), p, 12,
              dimnames = list(sprintf("gene%03d", seq_len(p)), sprintf("s%02d", 1:12)))
  X[1:20, g == "a"] <- X[1:20, g == "a"] + 4
  X[7, ] <- X[7, ] * 2^470                       # summarized at a power-of-two scale
  list(g = g, X = X)
}

h5_matrix <- function(X) {
  HDF5Array::writeHDF5Array(X, tempfile(fileext = ".h5"), name = "x", with.dimnames = TRUE)
}

test_that("a DelayedMatrix fitted by blocks has the bits of the matrix in memory, at every block size", {
  skip_if_not_installed("HDF5Array")
  d <- block_data()
  H <- h5_matrix(d$X)
  Ht <- h5_matrix(t(d$X))
  row_bytes <- 8 * 12
  for (opts in list(list(), list(center = "precision"), list(variance = "ml"), list(robust = "huber"))) {
    mem <- do.call(fit_group_effects, c(list(d$X, d$g, features = "rows"), opts))
    mem_cols <- do.call(fit_group_effects, c(list(t(d$X), d$g), opts))
    # one feature a block, a block one short of all, all in one, and sizes between
    for (per in c(1, 2, 57, 229, 230, 231)) {
      label <- sprintf("%s, %d features a block", paste(names(opts), opts, collapse = " "), per)
      blk <- do.call(fit_group_effects, c(list(H, d$g, features = "rows", block_size = per * row_bytes), opts))
      expect_s3_class(blk, "vekra_groupfits")
      expect_same_fit(blk, mem, label)
      if (per %in% c(2, 231)) {
        cols <- do.call(fit_group_effects, c(list(Ht, d$g, block_size = per * row_bytes), opts))
        expect_same_fit(cols, mem_cols, paste(label, "features in columns"))
      }
    }
  }
  # DelayedArray's own block size by default
  expect_same_fit(fit_group_effects(H, d$g, features = "rows"), fit_group_effects(d$X, d$g, features = "rows"),
                  "default block size")
})

test_that("a value that is not finite in a later block is refused at its feature and sample", {
  skip_if_not_installed("HDF5Array")
  d <- block_data()
  X <- d$X
  X[150, 9] <- NA
  X[200, 2] <- Inf
  H <- h5_matrix(X)
  for (per in c(1, 40, 230)) {
    expect_error(fit_group_effects(H, d$g, features = "rows", block_size = per * 96),
                 "'y' has NA at feature 150 (gene150), sample 9 (s09)", fixed = TRUE)
  }
})

test_that("a SummarizedExperiment is fitted from an assay with the groups of a colData column", {
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("HDF5Array")
  d <- block_data()
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = d$X * 0, expr = d$X, file = h5_matrix(d$X)),
    colData = S4Vectors::DataFrame(condition = d$g, batch = rep(1:2, 6), row.names = colnames(d$X)))
  mem <- fit_group_effects(d$X, d$g, features = "rows")
  for (assay in list("expr", 2L, 2, "file", 3L)) {
    fit <- fit_group_effects(se, group = "condition", assay = assay)
    expect_same_fit(fit, mem, paste("assay", assay))
    expect_identical(fit$group_name, "condition")
  }
  expect_same_fit(fit_group_effects(se, group = d$g, assay = "expr"), mem, "groups given")
  cases <- list(
    list(quote(fit_group_effects(se, group = "treatment", assay = "expr")),
         "'group' is \"treatment\", not a column of colData(y)"),
    list(quote(fit_group_effects(se, group = "condition", assay = "logcounts")),
         "the name of an assay (\"counts\", \"expr\", \"file\") or a number from 1 to 3"),
    list(quote(fit_group_effects(se, group = "condition", assay = 4)), "'assay' is 4"),
    list(quote(fit_group_effects(se, assay = "expr")), "'group' is missing"),
    list(quote(fit_group_effects(se, group = "condition", features = "columns")),
         "a SummarizedExperiment holds its features in rows")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
  # whole-number groups from colData are groups too
  expect_identical(rownames(fit_group_effects(se, group = "batch", assay = "expr")$effects), c("1", "2"))
})

test_that("two-worker SnowParam and MulticoreParam fits give the serial bits, in memory and from a file", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("HDF5Array")
  skip_on_cran()
  d <- block_data()
  H <- h5_matrix(d$X)
  serial <- fit_group_effects(d$X, d$g, features = "rows")
  serial_cols <- fit_group_effects(t(d$X), d$g, center = "precision")
  params <- list(snow = BiocParallel::SnowParam(2L), multicore = BiocParallel::MulticoreParam(2L))
  for (nm in names(params)) {
    bp <- params[[nm]]
    expect_same_fit(fit_group_effects(d$X, d$g, features = "rows", BPPARAM = bp), serial, paste(nm, "in memory"))
    expect_same_fit(fit_group_effects(t(d$X), d$g, center = "precision", BPPARAM = bp), serial_cols,
                    paste(nm, "in memory, features in columns"))
    expect_same_fit(fit_group_effects(H, d$g, features = "rows", BPPARAM = bp, block_size = 33 * 96),
                    serial, paste(nm, "from the file"))
    expect_same_fit(fit_group_effects(d$X, d$g, features = "rows", BPPARAM = bp, worker_threads = 2L),
                    serial, paste(nm, "two threads a worker"))
  }
  # a parallel cluster hands a file's blocks to its workers the same way
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), .libPaths()[1L])
  expect_same_fit(fit_group_effects(H, d$g, features = "rows", cl = cl, block_size = 50 * 96), serial,
                  "cl, from the file")
  expect_same_fit(fit_group_effects(d$X, d$g, features = "rows", cl = cl), serial, "cl, in memory")
  X <- d$X
  X[180, 3] <- NaN
  expect_error(fit_group_effects(X, d$g, features = "rows", BPPARAM = params$snow),
               "'y' has NaN at feature 180 (gene180), sample 3 (s03)", fixed = TRUE)
  expect_error(fit_group_effects(d$X, d$g, features = "rows", BPPARAM = "snow"),
               "'BPPARAM' is a character vector; a back-end of BiocParallel", fixed = TRUE)
  expect_error(fit_group_effects(d$X, d$g, features = "rows", BPPARAM = params$snow,
                                 cl = structure(list(), class = "cluster")),
               "'cl' is given with 'BPPARAM'", fixed = TRUE)
})

test_that("the fit from blocks' compact summaries has the bits of the fit in memory, however the blocks fall", {
  # the statistics of workers' blocks are computed here from each block's
  # means and sums of squares, in pieces of 256 features that need not
  # match the blocks
  ns <- asNamespace("vekra")
  set.seed(31)
  g <- factor(rep(c("a", "b", "c"), times = c(3, 5, 4)))
  # (a flat feature's sums of squares, 0, put it at a scale: not here)
  X <- matrix(rnorm(700 * 12) * 10^sample(-3:3, 700, TRUE), 700, 12)
  codes <- as.integer(g)
  for (variance in c("reml", "ml")) {
    args <- list(codes = codes, K = 3L, sizes = tabulate(codes), variance = variance, robust = "none",
                 k = 1.5, ctl = list(tol = 1e-10, maxit = 200L), rows = TRUE)
    for (center in c("equal", "precision")) {
      ref <- fit_group_effects(X, g, features = "rows", variance = variance, center = center)
      for (cuts in list(c(0, 700), c(0, 1, 256, 257, 700), c(0, 255, 513, 699, 700))) {
        parts <- lapply(seq_len(length(cuts) - 1L), function(i) {
          rows <- (cuts[i] + 1):cuts[i + 1L]
          part <- ns$compact_core(do.call(ns$oneway_core, c(list(X[rows, , drop = FALSE]), args)), args)
          expect_true(all(part$scale == 1))
          part$compact
        })
        for (t in c(1L, 3L)) {
          st <- .Call(ns$C_oneway_parts_call, parts, args$sizes, variance == "ml",
                      if (center == "equal") 0L else 1L, NULL, t)
          fit <- ns$fit_fields(st, center)
          label <- sprintf("%s, %s, cuts %s, %d threads", variance, center, paste(cuts, collapse = " "), t)
          for (f in fit_fields) expect_identical(unname(fit[[f]]), unname(ref[[f]]), label = paste(label, f))
        }
      }
    }
  }
  expect_error(.Call(ns$C_oneway_parts_call, list(matrix(0, 5, 2)), c(3L, 5L, 4L), FALSE, 0L, NULL, 1L),
               "oneway_parts_call: parts[[1]] must be a double matrix of 6 rows", fixed = TRUE)
  # a block whose dim claims 6 x 4 values and that holds one
  lying <- unserialize(charToRaw(sub("\n2\n1\n1\n", "\n2\n6\n4\n",
                                     rawToChar(serialize(matrix(1, 1, 1), NULL, ascii = TRUE)), fixed = TRUE)))
  expect_error(.Call(ns$C_oneway_parts_call, list(matrix(0, 6, 2), lying), c(3L, 5L, 4L), FALSE, 0L, NULL, 1L),
               "oneway_parts_call: 'parts[[2]]' claims 6 x 4 elements but holds 1", fixed = TRUE)
})

test_that("workers' blocks without a scaled feature give the serial bits, and a progress step each", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("progressr")
  skip_on_cran()
  set.seed(32)
  g <- factor(rep(c("a", "b", "c"), times = c(3, 5, 4)))
  X <- matrix(rnorm(300 * 12), 300, 12, dimnames = list(sprintf("f%03d", 1:300), NULL))
  bp <- BiocParallel::SnowParam(2L)
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  for (variance in c("reml", "ml")) {
    serial <- fit_group_effects(X, g, features = "rows", variance = variance, center = "precision")
    steps <- 0L
    byw <- withCallingHandlers(
      fit_group_effects(X, g, features = "rows", variance = variance, center = "precision", BPPARAM = bp,
                        block_size = 70 * 96),
      progression = function(cond) if (identical(cond$type, "update") && cond$amount > 0) steps <<- steps + 1L)
    expect_same_fit(byw, serial, paste("SnowParam(2),", variance))
    # 300 features in blocks of at most 70 on two workers: three each, of 50
    expect_identical(steps, 6L)
  }
})

test_that("a block worker's job runs on the threads it is given and leaves the option as it was", {
  d <- block_data(p = 30)
  ns <- asNamespace("vekra")
  record <- new.env()
  record$seen <- NULL
  args <- list(codes = as.integer(d$g), K = 3L, sizes = tabulate(as.integer(d$g)), variance = "reml",
               robust = "none", k = 1.5, ctl = list(tol = 1e-10, maxit = 200L), rows = TRUE)
  old <- options(vekra.threads = 7L)
  on.exit(options(old))
  tracer <- bquote(assign("seen", c(get("seen", envir = .(record)), getOption("vekra.threads")),
                          envir = .(record)))
  suppressMessages(trace("oneway_core", tracer, where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("oneway_core", where = ns)), add = TRUE)
  for (t in c(1L, 3L)) {
    job <- list(index = 1L, data = d$X, args = args, threads = t, version = as.character(utils::packageVersion("vekra")))
    out <- ns$block_job(job)
    expect_identical(out$index, 1L)
  }
  expect_identical(record$seen, c(1L, 3L))
  expect_identical(getOption("vekra.threads"), 7L)
  stale <- ns$block_job(list(index = 4L, data = d$X, args = args, threads = 1L, version = "0.0.0"))
  expect_identical(stale$version, as.character(utils::packageVersion("vekra")))
})

test_that("fits by blocks report one progress step a block through progressr, and are silent by default", {
  skip_if_not_installed("progressr")
  skip_if_not_installed("HDF5Array")
  d <- block_data()
  H <- h5_matrix(d$X)
  # progressr reports in interactive sessions, or when enabled
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  for (per in c(23, 100, 229, 230)) {
    steps <- 0L
    withCallingHandlers(fit_group_effects(H, d$g, features = "rows", block_size = per * 96),
                        progression = function(cond) {
                          if (identical(cond$type, "update") && cond$amount > 0) steps <<- steps + 1L
                        })
    expect_identical(steps, if (per == 230) 0L else as.integer(ceiling(230 / per)), label = paste(per, "a block"))
  }
  # no handler: nothing is shown
  expect_silent(fit_group_effects(H, d$g, features = "rows", block_size = 23 * 96))
})
