// Reading tones out of recorded sound: the amplitude of one frequency (Goertzel), the strongest
// frequency in a band, and where a sound begins.

/** Amplitude of the sine at `freq` in `samples` (about 0.5 for a sine of amplitude 0.5). */
export function amplitude(samples, rate, freq) {
  const n = samples.length;
  if (n === 0) return 0;
  const coeff = 2 * Math.cos((2 * Math.PI * freq) / rate);
  let prev = 0;
  let prev2 = 0;
  for (let i = 0; i < n; i++) {
    const next = samples[i] + coeff * prev - prev2;
    prev2 = prev;
    prev = next;
  }
  const power = prev * prev + prev2 * prev2 - coeff * prev * prev2;
  return (2 * Math.sqrt(Math.max(0, power))) / n;
}

/** The strongest frequency between `lo` and `hi` Hz, in 1 Hz steps. */
export function dominantFrequency(samples, rate, lo = 200, hi = 1000) {
  let best = 0;
  let bestAmp = -1;
  for (let f = lo; f <= hi; f++) {
    const a = amplitude(samples, rate, f);
    if (a > bestAmp) {
      bestAmp = a;
      best = f;
    }
  }
  return best;
}

/** Amplitude at each of `freqs`, as { [freq]: amplitude }. */
export function amplitudes(samples, rate, freqs) {
  return Object.fromEntries(freqs.map((f) => [f, amplitude(samples, rate, f)]));
}

/** Index of the first sample at or after `from` whose magnitude reaches `level`, or -1. */
export function onset(samples, level, from = 0) {
  for (let i = from; i < samples.length; i++) if (Math.abs(samples[i]) >= level) return i;
  return -1;
}
