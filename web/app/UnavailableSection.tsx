// A section whose screens are not part of this build: says so plainly.

import type { ReactNode } from 'react';
import { Construction } from 'lucide-react';
import { Card } from './ui';

export function UnavailableSection({ title, icon, heading, description }: { title: string; icon: ReactNode; heading: string; description: string }) {
  return (
    <div className="mx-auto max-w-3xl space-y-6 p-8" data-testid="section-unavailable">
      <h1 className="flex items-center gap-3 text-2xl font-semibold tracking-tight text-slate-50">
        {icon}
        {title}
      </h1>
      <Card className="flex items-start gap-4">
        <Construction className="mt-0.5 h-6 w-6 shrink-0 text-amber-400" aria-hidden />
        <div>
          <h2 className="text-base font-semibold text-slate-100">{heading}</h2>
          <p className="mt-1 text-sm leading-relaxed text-slate-400">{description}</p>
        </div>
      </Card>
    </div>
  );
}
