# One fixed input for the thirty entry points of the library, and the calls
# whose results test-golden.R compares with values recorded in hex. The data
# are exact binary fractions of a few orders of magnitude: every rounding in
# the results comes from the kernels, none from building the input.
golden_input <- function() {
  n <- 40L; K <- 5L; p <- 9L
  i <- seq_len(n * p)
  val <- function(i, a, b) ((i * a) %% 97 - 48) * 2^((i * b) %% 9 - 4) / 3
  codes <- as.integer((seq_len(n) * 7L + seq_len(n) %/% 3L) %% K + 1L)
  X <- matrix(val(i, 37, 5), n, p)
  w <- (seq_len(n) %% 11 + 1) / 4
  w[c(6, 23)] <- c(0, 1.75)
  r <- val(seq_len(n), 53, 2)
  r[c(3, 9)] <- c(2.5 / sqrt(4), 6 / sqrt(4))   # on the cut-offs for w = 4 below
  w[c(3, 9)] <- 4
  list(n = n, K = K, p = p, codes = codes, sizes = tabulate(codes, K),
       y = val(seq_len(n), 29, 4), Y = val(i, 41, 7), X = X, w = w, r = r,
       v = c(0.75, 0, -0.5, 3.25, Inf), b = val(seq_len(K), 13, 3),
       P = matrix(val(seq_len((K - 1L) * p), 19, 4), K - 1L, p),
       Q = val(seq_len((K - 1L) * p), 23, 6), m = 8L)
}

# name = function(d) giving the doubles that the entry point computes.
golden_calls <- list(
  ymean = function(d) .C("ymean", d$y, d$K, d$codes, d$n, d$sizes, double(d$K),
                         NAOK = TRUE, PACKAGE = "vekra")[6],
  ymean1 = function(d) .C("ymean1", d$y, d$K, d$codes, d$n, d$sizes, double(d$K), double(d$n),
                          NAOK = TRUE, PACKAGE = "vekra")[6:7],
  sumweight = function(d) .Call("sumweight", d$w, d$codes, d$K, PACKAGE = "vekra"),
  w2 = function(d) .Call("w2", d$y, d$codes, d$K, PACKAGE = "vekra"),
  Wymean = function(d) .Call("Wymean", d$y, d$codes, d$K, d$v, PACKAGE = "vekra"),
  Yresid = function(d) .Call("Yresid", d$y, d$b, d$codes, PACKAGE = "vekra"),
  resid = function(d) .Call("resid", d$y, d$codes, d$b, PACKAGE = "vekra"),
  fittedvalue = function(d) .Call("fittedvalue", d$r, d$b, d$codes, PACKAGE = "vekra"),
  Wyresid = function(d) .Call("Wyresid", d$y, d$codes, d$K, d$w, PACKAGE = "vekra"),
  Anovamean = function(d) .Call("Anovamean", d$y, d$codes, d$K, d$m, PACKAGE = "vekra"),
  UAnovamean = function(d) .Call("UAnovamean", d$y, d$v, d$K, d$codes, PACKAGE = "vekra"),
  bmean = function(d) .C("bmean", d$Y, d$n, d$p, d$codes, d$sizes, d$K, double(d$K * d$p),
                         double(d$n * d$p), NAOK = TRUE, PACKAGE = "vekra")[7:8],
  Wbmean = function(d) .C("Wbmean", d$Y, d$n, d$p, d$codes, d$w + 0.5, d$K, double(d$K),
                          double(d$K * d$p), double(d$n * d$p), NAOK = TRUE,
                          PACKAGE = "vekra")[7:9],
  Bresid = function(d) .Call("Bresid", matrix(d$Y, d$n), matrix(d$X[seq_len(d$K * d$p)], d$K),
                             d$codes, PACKAGE = "vekra"),
  Anovabmean = function(d) .C("Anovabmean", d$Y, d$n, d$p, d$codes, d$K, d$m,
                              double(d$K * d$p), double(d$n * d$p), NAOK = TRUE,
                              PACKAGE = "vekra")[7:8],
  UAnovabmean = function(d) .C("UAnovabmean", d$Y, d$n, d$p, d$codes, d$K, d$v,
                               double(d$K * d$p), NAOK = TRUE, PACKAGE = "vekra")[7],
  Huber = function(d) .C("Huber", d$r, double(d$n), d$n, 0.75, 1.345, NAOK = TRUE,
                         PACKAGE = "vekra")[2],
  HuberWeight = function(d) .Call("HuberWeight", d$r, PACKAGE = "vekra"),
  TukeyWeight = function(d) .Call("TukeyWeight", d$r, 0.75, 4.685, PACKAGE = "vekra"),
  Huberscale = function(d) .Call("Huberscale", d$r, 3L, 0.75, 1.5, PACKAGE = "vekra"),
  Tukeyscale = function(d) .Call("Tukeyscale", d$r, 3L, 0.75, 1.548, PACKAGE = "vekra"),
  Robustobj = function(d) list(.Call("Robustobj", d$r, 0.75, 1.5, 1L, PACKAGE = "vekra"),
                               .Call("Robustobj", d$r, 0.75, 1.5, 2L, PACKAGE = "vekra")),
  Robustvar = function(d) list(.Call("Robustvar", d$r, 3L, 1.5, 0.75, 1L, PACKAGE = "vekra"),
                               .Call("Robustvar", d$r, 3L, 1.5, 0.75, 2L, PACKAGE = "vekra")),
  score = function(d) .Call("score", d$X, d$w, d$r, PACKAGE = "vekra"),
  Hessian = function(d) .Call("Hessian", d$X, d$w, d$r, PACKAGE = "vekra"),
  scoreR = function(d) list(.Call("scoreR", d$X, d$w, d$r, 1L, PACKAGE = "vekra"),
                            .Call("scoreR", d$X, d$w, d$r, 2L, PACKAGE = "vekra")),
  HessianR = function(d) list(.Call("HessianR", d$X, d$w, d$r, 1L, PACKAGE = "vekra"),
                              .Call("HessianR", d$X, d$w, d$r, 2L, PACKAGE = "vekra")),
  betavar = function(d) .Call("betavar", d$P, d$Q, abs(d$b) + 1, d$K, PACKAGE = "vekra"),
  Rbetavar = function(d) .Call("Rbetavar", d$P, d$Q, abs(d$b[-1]) + 1, PACKAGE = "vekra"),
  TSbetavar = function(d) .Call("TSbetavar", d$P, d$Q, abs(d$b) + 1, d$K, PACKAGE = "vekra")
)

# Every double of a result, in hex (sprintf("%a") round-trips them exactly
# and shows the sign of a zero).
golden_hex <- function(x) sprintf("%a", as.double(unlist(x, use.names = FALSE)))
