# Many-response fits by blocks of features: a DelayedMatrix (an HDF5 file,
# or any matrix larger than memory) read one block at a time, and blocks
# handed to the workers of a BiocParallel back-end. Every feature's numbers
# depend on that feature alone, so any split gives the bits of the fit of
# the whole matrix.

#' @section Blocks, Bioconductor containers and workers:
#' `y` may be a `DelayedMatrix` of the DelayedArray package (an `HDF5Matrix`
#' of HDF5Array, for one, backed by a file larger than memory), and the
#' method for a `SummarizedExperiment` fits one of its assays with the
#' groups taken from a column of its `colData` (`fit_group_effects(se, group
#' = "condition")`; features in rows, as Bioconductor stores them). A
#' `DelayedMatrix` is read and fitted one block of features at a time: a
#' block holds at most `block_size` bytes of the response (by default
#' `DelayedArray::getAutoBlockSize()`, 100 MB unless set), so the memory of
#' the fit is about one block plus the results, whatever the number of
#' features. The numbers are those of the fit of the same matrix in memory,
#' bit for bit.
#'
#' With `BPPARAM`, a back-end of BiocParallel (`MulticoreParam`,
#' `SnowParam`, `BatchtoolsParam` for cluster schedulers), the features are
#' split into blocks fitted by its workers: for a file-backed matrix each
#' worker reads its own blocks from the file (what travels is the delayed
#' subset, a reference to the file), for a matrix in memory each worker is
#' sent only its own features. The blocks are of one size, as many for
#' every worker, none above `block_size`. Every worker runs its fit on
#' `worker_threads` threads (one unless told otherwise, so that workers do
#' not oversubscribe the machine). The result is the serial fit's, bit for
#' bit. `cl`, a cluster of `parallel::makeCluster()`, remains a shorter way
#' to split the features of a matrix in memory over a cluster's workers.
#'
#' Every block read allocates its size anew, and with the Bioconductor
#' packages loaded a full garbage collection of an R process takes about
#' half a second; with R's small default vector heap as often as one block
#' in two sets one off, in the workers and in this session, and they can
#' take most of the time of a fit from a file. A larger initial heap avoids them: set
#' the environment variable `R_VSIZE` (e.g. `R_VSIZE=1G`, or start R with
#' `--min-vsize=1G`) before R and the workers start; workers started from
#' the session inherit it.
#'
#' A fit that goes by blocks reports its progress through the progressr
#' package, when it is installed: silent unless the user asks for progress
#' (`progressr::handlers(global = TRUE)`, or `progressr::with_progress()`
#' around the call), one step a block.
#' @rdname fit_group_effects
#' @name fit_group_effects
NULL

#' @param group For a `SummarizedExperiment`: the name of the column of
#'   `colData(y)` that holds the groups, or the groups themselves (one per
#'   sample).
#' @param assay For a `SummarizedExperiment`: the assay to fit, by name or
#'   number.
#' @param BPPARAM Optional back-end of BiocParallel whose workers fit the
#'   features by blocks; see the section on blocks.
#' @param block_size Bytes of the response in a block of features read or
#'   sent at once: by default `DelayedArray::getAutoBlockSize()` for a
#'   `DelayedMatrix`, and one block per worker for a matrix in memory.
#' @param worker_threads Threads of each `BPPARAM` worker's fit.
#' @rdname fit_group_effects
#' @export
fit_group_effects.SummarizedExperiment <- function(y, group, assay = 1L, ...) {
  fn <- "fit_group_effects"
  if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    stop_arg(fn, "y", "is a SummarizedExperiment", "the SummarizedExperiment package is needed: install it from Bioconductor")
  }
  dots <- list(...)
  if (!is.null(dots$features) && !identical(dots$features, "rows")) {
    stop_arg(fn, "features", sprintf("is \"%s\"", dots$features[1L]),
             "a SummarizedExperiment holds its features in rows: leave 'features' out")
  }
  dots$features <- NULL
  if (missing(group)) {
    stop_arg(fn, "group", "is missing", "the name of a column of colData(y), or one group per sample, is expected")
  }
  cd <- SummarizedExperiment::colData(y)
  if (is.character(group) && length(group) == 1L && ncol(y) != 1L) {
    if (!group %in% names(cd)) {
      stop_arg(fn, "group", sprintf("is \"%s\", not a column of colData(y)", group),
               sprintf("one of %s is expected", paste(dQuote(utils::head(names(cd), 6L), FALSE), collapse = ", ")))
    }
    gname <- group
    g <- cd[[group]]
  } else {
    gname <- "group"
    g <- group
  }
  an <- SummarizedExperiment::assayNames(y)
  na <- length(SummarizedExperiment::assays(y))
  ok <- if (is.character(assay)) length(assay) == 1L && assay %in% an
        else is.numeric(assay) && length(assay) == 1L && !is.na(assay) && assay >= 1 && assay <= na && assay == round(assay)
  if (!ok) {
    stop_arg(fn, "assay", sprintf("is %s", paste(format(assay), collapse = " ")),
             sprintf("the name of an assay (%s) or a number from 1 to %d is expected",
                     paste(dQuote(an, FALSE), collapse = ", "), na))
  }
  Y <- SummarizedExperiment::assay(y, assay, withDimnames = TRUE)
  fit <- do.call(fit_group_effects.default, c(list(Y, g, features = "rows"), dots))
  fit$group_name <- gname
  fit$call <- generic_call(match.call())
  fit
}

# A matrix that is read by blocks.
is_block_matrix <- function(y) isS4(y) && inherits(y, "DelayedMatrix")

# The features of a block, as a double matrix.
read_block <- function(Y, idx, rows) {
  b <- if (rows) Y[idx, , drop = FALSE] else Y[, idx, drop = FALSE]
  if (!is.matrix(b)) b <- as.matrix(b)
  if (!is.double(b)) storage.mode(b) <- "double"
  b
}

# Features per block: at most block_size bytes of a response of n
# observations per feature.
block_features <- function(n, block_size) {
  max(1, floor(block_size / (8 * max(1, n))))
}

# Consecutive ranges of at most `per` of p features, as c(first, last).
feature_ranges <- function(p, per) {
  starts <- seq(1, p, by = per)
  lapply(starts, function(s) c(s, min(p, s + per - 1)))
}

# The group summaries of every feature, fitted block by block, bound into
# K x p matrices named by dims; or, from the workers of BPPARAM, whose
# blocks' summaries are compact_core()'s, the fit itself (its statistics
# computed here, in one native pass over all the blocks' summaries).
# Returns list(bad = c(feature, observation)) for the first value that is
# not finite.
blocks_core <- function(Y, rows, args, dims, block_size, BPPARAM, worker_threads, fn, center) {
  p <- if (rows) nrow(Y) else ncol(Y)
  n <- if (rows) ncol(Y) else nrow(Y)
  per <- block_features(n, block_size)
  if (!is.null(BPPARAM)) {
    # blocks of one size, as many for every worker, none above block_size
    workers <- BiocParallel::bpnworkers(BPPARAM)
    per <- ceiling(p / (workers * max(1, ceiling(p / (workers * per)))))
  }
  ranges <- feature_ranges(p, per)
  K <- args$K
  step <- block_progress(length(ranges))
  if (is.null(BPPARAM)) {
    part_of <- function(i) {
      r <- ranges[[i]]
      do.call(oneway_core, c(list(read_block(Y, r[1L]:r[2L], rows)), args))
    }
  } else {
    worker <- block_worker
    # nothing of this frame travels, and BiocParallel finds every name the
    # worker uses in base (a name it must look for on the search path costs
    # a scan of every attached package, a tenth of a second with HDF5Array's)
    environment(worker) <- baseenv()
    version <- as.character(utils::packageVersion("vekra"))
    i <- 0L
    jobs <- function() {
      i <<- i + 1L
      if (i > length(ranges)) return(NULL)
      r <- ranges[[i]]
      idx <- r[1L]:r[2L]
      # a delayed matrix travels as its subset (a reference to the file),
      # a matrix in memory as the block's features only
      data <- if (rows) Y[idx, , drop = FALSE] else Y[, idx, drop = FALSE]
      list(index = i, data = data, args = args, threads = worker_threads, version = version)
    }
    # a progress step as each block's result arrives
    parts <- BiocParallel::bpiterate(jobs, worker, BPPARAM = BPPARAM, init = list(),
                                     REDUCE = function(got, part) { step(); c(got, list(part)) })
    for (part in parts) {
      if (isTRUE(part$missing)) {
        stop(sprintf("%s(): a 'BPPARAM' worker (%s) cannot load vekra: it is not installed in the worker's library paths (%s); install it there, or start the workers with this session's library (%s) in R_LIBS",
                     fn, part$host, paste(part$libs, collapse = ", "), dirname(find.package("vekra"))), call. = FALSE)
      }
      if (!is.null(part$version)) {
        stop(sprintf("%s(): a 'BPPARAM' worker has vekra %s and this session %s; install the same version on the workers",
                     fn, part$version, version), call. = FALSE)
      }
    }
    parts <- lapply(parts[order(vapply(parts, function(x) x$index, 0))], `[[`, "core")
    for (i in seq_along(parts)) {
      bad <- parts[[i]]$bad
      if (!is.null(bad)) return(list(bad = c(ranges[[i]][1L] - 1 + bad[1L], bad[2L])))
    }
    if (!is.null(parts[[1L]]$compact)) {
      if (all(vapply(parts, function(x) all(x$scale == 1), NA))) {
        st <- .Call(C_oneway_parts_call, lapply(parts, `[[`, "compact"), args$sizes,
                    args$variance == "ml", if (center == "equal") 0L else 1L, dims, threads_in_use())
        return(fit_fields(st, center))
      }
      # some features at a scale: the summaries bound once, the variances derived once
      part <- list(compact = do.call(cbind, lapply(parts, `[[`, "compact")),
                   scale = unlist(lapply(parts, `[[`, "scale")))
      parts <- NULL
      out <- full_core(part, args)
      for (nm in names(out)) if (is.matrix(out[[nm]])) dimnames(out[[nm]]) <- dims
      return(out)
    }
    step <- function() NULL   # taken as the results arrived
    part_of <- function(i) {
      part <- parts[[i]]
      parts[i] <<- list(NULL)
      part
    }
  }
  acc <- NULL
  for (i in seq_along(ranges)) {
    part <- part_of(i)
    r <- ranges[[i]]
    if (!is.null(part$bad)) return(list(bad = c(r[1L] - 1 + part$bad[1L], part$bad[2L])))
    if (is.null(acc)) {
      # every field of the fit, of the type of the first block's
      acc <- lapply(part, function(x) {
        if (is.matrix(x)) matrix(x[NA_integer_], K, p, dimnames = dims) else rep(x[NA_integer_], p)
      })
    }
    idx <- r[1L]:r[2L]
    for (nm in names(part)) {
      if (is.matrix(part[[nm]])) acc[[nm]][, idx] <- part[[nm]] else acc[[nm]][idx] <- part[[nm]]
    }
    part <- NULL
    step()
  }
  acc
}

# A job on a BiocParallel worker: the block's core on worker_threads
# threads, with the block's index.
block_worker <- function(job) {
  if (!requireNamespace("vekra", quietly = TRUE)) {
    return(list(index = job$index, missing = TRUE, host = Sys.info()[["nodename"]], libs = .libPaths()))
  }
  get("block_job", envir = asNamespace("vekra"))(job)
}

block_job <- function(job) {
  here <- as.character(utils::packageVersion("vekra"))
  if (!identical(here, job$version)) return(list(index = job$index, version = here))
  old <- options(vekra.threads = job$threads)
  on.exit(options(old))
  Y <- job$data
  if (isS4(Y)) {
    # the packages of the delayed matrix and of its seeds (HDF5Array, ...)
    loadNamespace("DelayedArray")
    for (cls in c(list(class(Y)), DelayedArray::seedApply(Y, class))) {
      if (!is.null(attr(cls, "package"))) loadNamespace(attr(cls, "package"))
    }
    Y <- as.matrix(Y)
  }
  if (!is.double(Y)) storage.mode(Y) <- "double"
  list(index = job$index, core = compact_core(do.call(oneway_core, c(list(Y), job$args)), job$args))
}

# The group summaries a worker sends back: for a fit that is not robust,
# the means, the sums of squares and the scale alone, since the variances
# are these sums divided by the group sizes (rebuilt by full_core() with
# the same divisions, so the same bits).
compact_core <- function(core, args) {
  if (!is.null(core$bad) || args$robust != "none") return(core)
  K <- args$K
  list(compact = rbind(core$means, core$rss), scale = core$scale)
}

full_core <- function(part, args) {
  if (is.null(part$compact)) return(part)
  K <- args$K
  rss <- part$compact[K + seq_len(K), , drop = FALSE]
  welch_sigma2 <- rss / (args$sizes - 1)
  sigma2 <- if (args$variance == "ml") rss / args$sizes else welch_sigma2
  list(means = part$compact[seq_len(K), , drop = FALSE], rss = rss, welch_sigma2 = welch_sigma2,
       sigma2 = sigma2, var_means = sigma2 / args$sizes, welch_var = welch_sigma2 / args$sizes,
       scale = part$scale)
}

# One progress step a block through progressr, when it is installed (and
# silent unless the user has asked for progress).
block_progress <- function(steps) {
  if (steps < 2L || !requireNamespace("progressr", quietly = TRUE)) return(function() NULL)
  p <- progressr::progressor(steps = steps, envir = parent.frame())
  function() p()
}

# A DelayedMatrix of numbers, as it is.
block_matrix <- function(y, fn) {
  if (!requireNamespace("DelayedArray", quietly = TRUE)) {
    stop_arg(fn, "y", sprintf("is a %s", class(y)[1L]), "the DelayedArray package is needed: install it from Bioconductor")
  }
  type <- DelayedArray::type(y)
  if (!type %in% c("double", "integer")) {
    stop_arg(fn, "y", sprintf("is a %s of type %s", class(y)[1L], type), "a numeric matrix is expected")
  }
  y
}

check_bpparam <- function(BPPARAM, fn) {
  if (!requireNamespace("BiocParallel", quietly = TRUE) || !inherits(BPPARAM, "BiocParallelParam")) {
    stop_arg(fn, "BPPARAM", paste("is", kind_of(BPPARAM)),
             "a back-end of BiocParallel (MulticoreParam(), SnowParam(), BatchtoolsParam(), ...) is expected")
  }
}
