/** @type {import('tailwindcss').Config} */
export default {
  content: ['./web/index.html', './web/**/*.{ts,tsx}', '!./web/**/*.test.{ts,tsx}'],
  darkMode: 'class',
  theme: { extend: {} },
  plugins: [],
};
