export default function App() {
  return (
    <div className="flex h-screen items-center justify-center">
      <h1 className="text-2xl font-semibold tracking-tight text-sky-300">Velmora</h1>
    </div>
  );
}
