# Fits split across the workers of a cluster from parallel::makeCluster().
#
# What travels: each worker is sent its own features (columns, or rows with
# features = "rows") as an argument, with a function whose environment is the
# global one, which serialize() writes as a reference, so that nothing of the
# caller's frame (the whole response) goes along. On the worker that function
# reaches the package through its namespace, and reports a worker where the
# package is not installed, or is another version.
#
# Stale results: every job carries a tag made for its call, which the worker
# returns with the result (parallel's messages carry it); a reply with
# another tag, left by a call that was interrupted while it waited, is read
# and dropped. A call interrupted while it was writing a job can leave the
# worker halfway through a message, which no later message repairs: such a
# node is remembered, by the identity of its connection, and refused with
# what to do until a new cluster is made. Waits for replies go through
# socketSelect(), so that an interrupt there leaves nothing half read, and a
# reply that has begun to arrive is read with interrupts held off.

# Nodes whose last call did not end cleanly, by connection id: list(state,
# tag, worker, why) with state "sending" (a job half written), "waiting"
# (a reply due: harmless, it is dropped by its tag), "receiving" (a reply
# half read) or "dead" (the connection failed).
cluster_nodes <- new.env(parent = emptyenv())
cluster_calls <- new.env(parent = emptyenv())
cluster_calls$count <- 0

# Columns (or, with `rows`, rows) of Y split across the workers of `cl`:
# worker i runs fun(Y[, chunk_i], <args>) in the package's namespace, and
# the pieces are bound back in order, column for column.
split_columns <- function(cl, Y, rows, fun, args, fn) {
  check_cluster(cl, fn)
  p <- if (rows) nrow(Y) else ncol(Y)
  chunks <- parallel::splitIndices(p, length(cl))
  chunks <- chunks[lengths(chunks) > 0L]
  tag <- cluster_tag()
  version <- as.character(utils::packageVersion("vekra"))
  worker <- cluster_worker
  environment(worker) <- globalenv()
  for (i in seq_along(chunks)) {
    block <- if (rows) Y[chunks[[i]], , drop = FALSE] else Y[, chunks[[i]], drop = FALSE]
    send_job(cl[[i]], i, worker, list(tag = tag, fun = fun, data = block, args = args, version = version), fn)
    block <- NULL
  }
  replies <- lapply(seq_along(chunks), function(i) receive_reply(cl[[i]], i, tag, fn))
  parts <- lapply(seq_along(replies), function(i) reply_value(replies[[i]], i, version, fn))
  out <- parts[[1L]]
  for (nm in names(out)) {
    pieces <- lapply(parts, `[[`, nm)
    out[[nm]] <- if (is.matrix(out[[nm]])) do.call(cbind, pieces) else unlist(pieces, use.names = FALSE)
  }
  out
}

# The job's function on a worker, sent with the global environment: it
# reaches the package through its namespace.
cluster_worker <- function(job) {
  if (!requireNamespace("vekra", quietly = TRUE)) {
    return(list(missing = TRUE, host = Sys.info()[["nodename"]], libs = .libPaths()))
  }
  get("cluster_job", envir = asNamespace("vekra"))(job)
}

# A job on a worker whose package is this session's version.
cluster_job <- function(job) {
  here <- as.character(utils::packageVersion("vekra"))
  if (!identical(here, job$version)) return(list(version = here))
  list(value = do.call(get(job$fun, envir = asNamespace("vekra")), c(list(job$data), job$args)))
}

cluster_tag <- function() {
  cluster_calls$count <- cluster_calls$count + 1
  sprintf("vekra:%d:%.6f:%.0f", Sys.getpid(), as.numeric(Sys.time()), cluster_calls$count)
}

node_key <- function(node) format(attr(node$con, "conn_id"))

set_node_state <- function(node, state, ...) {
  key <- node_key(node)
  if (is.null(state)) {
    if (exists(key, envir = cluster_nodes, inherits = FALSE)) rm(list = key, envir = cluster_nodes)
  } else {
    assign(key, list(state = state, ...), envir = cluster_nodes)
  }
}

node_state <- function(node) {
  key <- node_key(node)
  if (exists(key, envir = cluster_nodes, inherits = FALSE)) get(key, envir = cluster_nodes) else list(state = "idle")
}

# parallel's own sending and receiving of a node's messages (the EXEC
# message with its tag, and the VALUE reply that returns the tag).
node_send <- function(node, fun, args, tag) utils::getFromNamespace("sendCall", "parallel")(node, fun, args, tag = tag)
node_receive <- function(node) utils::getFromNamespace("recvData", "parallel")(node)

send_job <- function(node, i, worker, job, fn) {
  set_node_state(node, "sending", worker = i)
  tryCatch(node_send(node, worker, list(job), job$tag),
           error = function(e) node_failed(node, i, conditionMessage(e), fn))
  set_node_state(node, "waiting", tag = job$tag, worker = i)
}

# The reply of this call's job from a node; replies with another tag are
# dropped.
receive_reply <- function(node, i, tag, fn) {
  repeat {
    # interruptible: nothing is read until a reply has begun to arrive
    while (!socketSelect(list(node$con), FALSE, timeout = 1)) NULL
    set_node_state(node, "receiving", worker = i)
    msg <- tryCatch(suspendInterrupts(node_receive(node)),
                    error = function(e) node_failed(node, i, conditionMessage(e), fn))
    if (is.list(msg) && identical(msg$tag, tag)) {
      set_node_state(node, NULL)
      return(msg)
    }
    set_node_state(node, "waiting", tag = tag, worker = i)
  }
}

node_failed <- function(node, i, why, fn) {
  set_node_state(node, "dead", worker = i, why = why)
  stop(sprintf("%s(): 'cl' worker %d stopped answering (%s); the cluster cannot be used again: stop the other workers with parallel::stopCluster(cl[-%d]) and make a new cluster",
               fn, i, why, i), call. = FALSE)
}

reply_value <- function(msg, i, version, fn) {
  v <- msg$value
  if (!isTRUE(msg$success)) {
    stop(sprintf("%s(): 'cl' worker %d failed: %s", fn, i, trimws(paste(as.character(v), collapse = " "))),
         call. = FALSE)
  }
  if (isTRUE(v$missing)) {
    lib <- dirname(find.package("vekra"))
    stop(sprintf(paste0("%s(): 'cl' worker %d (%s) cannot load vekra: it is not installed in the worker's library paths (%s); ",
                        "install it there, or add this session's library on the workers with parallel::clusterCall(cl, .libPaths, \"%s\")"),
                 fn, i, v$host, paste(v$libs, collapse = ", "), lib), call. = FALSE)
  }
  if (!is.null(v$version)) {
    stop(sprintf("%s(): 'cl' worker %d has vekra %s and this session %s; install the same version on the workers",
                 fn, i, v$version, version), call. = FALSE)
  }
  v$value
}

#' @section Clusters:
#' With `cl`, a cluster of `parallel::makeCluster()` (PSOCK or FORK), the
#' features are split into one block per worker, and each worker is sent
#' only its own block, the group codes and the settings; the workers need
#' vekra installed, of this session's version (a worker without it is named,
#' with the library to add). A cluster fit never returns another call's
#' results: a reply that an interrupted fit left on a worker's connection is
#' dropped, and a worker that an interrupt left halfway through receiving its
#' job, or that stopped answering, is refused with what to do (make a new
#' cluster), instead of being waited for.
#' @rdname fit_group_effects
#' @name fit_group_effects
NULL
